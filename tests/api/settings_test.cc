/*
 * Checks the environment settings of the qlnio library. RMSetEnvMode stores a numbered integer or
 * text setting and returns the previous value, or RM_REFUSED when the number or value is not
 * accepted; RMGetEnvMode reads settings back and, for negative numbers on a file handle, answers
 * facts about the file. SettingsImage flattens every kept setting into one text, so a test can
 * show that a refused call changed nothing. The steps table runs in order on one environment, so
 * each result is the value the step before stored. Other tests cover connecting without a server,
 * text capacities, the catalog list head, the retention thread, and the facts of keyed files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/records.h"
#include "qlnio.h"
#include "support/fake_kind.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace {

using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

class SettingsTest : public qln::testing::EnvironmentTest {
 protected:
  void TearDown() override {
    env_->catalogHandles = nullptr;  // the tests store pointers that are no catalog handles
    EnvironmentTest::TearDown();
  }
};

// Every setting an environment keeps, as one comparable text.
std::string SettingsImage(const Environment* e) {
  // Numbers first, then texts, each followed by a comma. The catalog head appears as its address,
  // and every text field must be NUL-terminated for std::string to read it.
  std::string image;
  for (int64_t v : {int64_t{e->headerRetention.load()}, int64_t{e->cachedStepping}, int64_t{e->setting22},
                    int64_t{e->lockOptions}, int64_t{e->readOnlyFallback}, int64_t{e->setting5},
                    int64_t{e->secureTransport}, int64_t{e->compressTraffic}, int64_t{e->setting20},
                    int64_t{e->serverPort}, int64_t{e->serverVersion},
                    static_cast<int64_t>(reinterpret_cast<intptr_t>(e->catalogHandles))}) {
    image += std::to_string(v) + ",";
  }
  for (const char* text : {e->configText, e->dataPath, e->text24, e->text25, e->text8, e->companyCode,
                           e->userCode, e->password, e->logonString4, e->serverName}) {
    image += std::string(text) + ",";
  }
  return image;
}

// An integer field of the environment, plain or atomic.
template <auto Member>
int32_t FieldOf(const Environment* env) {
  return env->*Member;
}

// Steps run in order on one environment, so that "returns the previous value" is seen.
TEST_F(SettingsTest, IntegerSettingsTakeTheirValuesAndRefuseOthers) {
  // result is what RMSetEnvMode returns, the previous value on success. fieldAfter is the field
  // after the call and stays the same across a refusal.
  struct Step {
    int32_t number;
    int64_t value;
    int64_t result;
    int32_t (*field)(const Environment*);
    int32_t fieldAfter;
    bool readable;  // RMGetEnvMode gives the field back
  };
  // Trace of setting 1: storing 1 returns the old 0, storing 1 again returns 1, value 2 is refused
  // and leaves 1, and 0 returns 1. Setting 5 accepts 0 to 2000 and refuses 2001 and -1. Setting 3
  // accepts 9 and 0x14 but refuses 8 and 5.
  const Step steps[] = {
      {1, 1, 0, FieldOf<&Environment::headerRetention>, 1, true},
      {1, 1, 1, FieldOf<&Environment::headerRetention>, 1, true},
      {1, 2, -5, FieldOf<&Environment::headerRetention>, 1, true},
      {1, 0, 1, FieldOf<&Environment::headerRetention>, 0, true},
      {2, 1, 0, FieldOf<&Environment::cachedStepping>, 1, true},
      {2, -1, -5, FieldOf<&Environment::cachedStepping>, 1, true},
      {3, 9, 0, FieldOf<&Environment::lockOptions>, 9, true},
      {3, 8, -5, FieldOf<&Environment::lockOptions>, 9, true},          // low bits 0
      {3, 5, -5, FieldOf<&Environment::lockOptions>, 9, true},          // low bits 5
      {3, 0x14, 9, FieldOf<&Environment::lockOptions>, 0x14, true},     // low bits 4, higher bits free
      {3, 0x100000001LL, -5, FieldOf<&Environment::lockOptions>, 0x14, true},  // does not fit the field
      {4, 1, 0, FieldOf<&Environment::readOnlyFallback>, 1, true},
      {4, 2, -5, FieldOf<&Environment::readOnlyFallback>, 1, true},
      {5, 2000, 0, FieldOf<&Environment::setting5>, 2000, true},
      {5, 2001, -5, FieldOf<&Environment::setting5>, 2000, true},
      {5, -1, -5, FieldOf<&Environment::setting5>, 2000, true},
      {5, 0, 2000, FieldOf<&Environment::setting5>, 0, true},
      {13, -5, 0, FieldOf<&Environment::serverPort>, -5, true},
      {13, 8080, -5, FieldOf<&Environment::serverPort>, 8080, true},   // the previous value happens to be -5
      {20, 1, 0, FieldOf<&Environment::setting20>, 1, false},
      {20, 1, 1, FieldOf<&Environment::setting20>, 1, false},
      {20, 2, -5, FieldOf<&Environment::setting20>, 1, false},
      {22, 0x7FFFFFFF, 0, FieldOf<&Environment::setting22>, 0x7FFFFFFF, false},
      {22, -1, -5, FieldOf<&Environment::setting22>, 0x7FFFFFFF, false},
      {23, 1, 0, FieldOf<&Environment::compressTraffic>, 1, false},
      {23, 2, -5, FieldOf<&Environment::compressTraffic>, 1, false},
      {-1, 77, 0, FieldOf<&Environment::compressTraffic>, 77, false},   // the write-only switch stores anything
      {23, 0, 77, FieldOf<&Environment::compressTraffic>, 0, false},
      {26, 1, 0, FieldOf<&Environment::secureTransport>, 1, false},
      {26, -1, -5, FieldOf<&Environment::secureTransport>, 1, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("setting " + std::to_string(s.number) + " value " + std::to_string(s.value));
    EXPECT_EQ(RMSetEnvMode(env_, s.number, s.value), s.result);
    EXPECT_EQ(s.field(env_), s.fieldAfter);
    // Negative numbers read a FileHandle, so the write-only switch -1 has nothing to read back here.
    if (s.number > 0) {
      // Settings 20, 22, 23 and 26 can be written but are refused on reading.
      EXPECT_EQ(RMGetEnvMode(env_, s.number), s.readable ? s.fieldAfter : RM_REFUSED);
    }
  }
}

TEST_F(SettingsTest, RefusedNumbersChangeNothing) {
  // A server name and a lock option are set first, so the image holds values that a refused call
  // could disturb.
  RMSetEnvMode(env_, RM_ENV_SERVER_NAME, RM_TEXT_VALUE("host"));
  RMSetEnvMode(env_, RM_ENV_LOCK_OPTIONS, 1);
  const std::string before = SettingsImage(env_);
  for (int32_t number : {-2, 0, 10, 11, 14, 15, 24, 27, 1000}) {
    EXPECT_EQ(RMSetEnvMode(env_, number, 1), RM_REFUSED) << number;
  }
  // Setting 21 refuses 0 and accepts 5, yet the image stays the same, so it touches none of the
  // fields SettingsImage reads.
  EXPECT_EQ(RMSetEnvMode(env_, 21, 0), RM_REFUSED);
  EXPECT_EQ(RMSetEnvMode(env_, 21, 5), 0) << "any nonzero value is accepted";
  EXPECT_EQ(SettingsImage(env_), before);
  // A null environment is refused.
  EXPECT_EQ(RMSetEnvMode(nullptr, 1, 1), RM_REFUSED);
}

TEST_F(SettingsTest, GetAnswersEveryNumber) {
  struct Case {
    int32_t number;
    int64_t result;
  };
  // Only 10 gives a value, the library version. 0, 15, 20 to 23, 26, larger numbers and negative
  // numbers on an environment are all refused.
  const Case cases[] = {
      {10, RM_LIBRARY_VERSION}, {0, -5}, {15, -5}, {20, -5}, {21, -5}, {22, -5},
      {23, -5},                 {26, -5}, {100, -5}, {-12, -5}, {INT32_MIN, -5},
  };
  for (const Case& c : cases) EXPECT_EQ(RMGetEnvMode(env_, c.number), c.result) << c.number;
  EXPECT_EQ(RMGetEnvMode(nullptr, 10), RM_REFUSED);
}

// Without a connection, setting 14 needs a server address, and connecting fails without a network
// layer; setting 11 then has no version to give.
TEST_F(SettingsTest, ConnectAndServerVersionWithoutServer) {
  struct Case {
    const char* name;
    int64_t port;
    int64_t connect;
  };
  // Connecting is asked through RMGetEnvMode. No name and a zero port are both refused; a name
  // with a port fails with the negated RMK_E_NETWORK. After every case env_->server stays null and
  // the server version stays refused.
  const Case cases[] = {{nullptr, 5000, RM_REFUSED}, {"host", 0, RM_REFUSED}, {"host", 5000, -RMK_E_NETWORK}};
  for (const Case& c : cases) {
    // Each case sets its own name, null included (setting 12 accepts null and clears the field),
    // so no case depends on the one before.
    ASSERT_EQ(RMSetEnvMode(env_, RM_ENV_SERVER_NAME, RM_TEXT_VALUE(c.name)), 0);
    RMSetEnvMode(env_, RM_ENV_SERVER_PORT, c.port);
    EXPECT_EQ(RMGetEnvMode(env_, RM_ENV_CONNECT), c.connect) << (c.name ? c.name : "no name") << c.port;
    EXPECT_EQ(RMGetEnvMode(env_, RM_ENV_SERVER_VERSION), RM_REFUSED);
    EXPECT_EQ(env_->server, nullptr);
  }
}

TEST_F(SettingsTest, TextsAreCopiedWithinTheirCapacities) {
  struct Case {
    int32_t number;
    size_t maxLength;
    char* field;
    bool nullClears;
  };
  // maxLength is the longest text accepted. Each field holds at least one more byte, for the NUL
  // that the check after "ab" reads. Only setting 12 accepts null and clears its field.
  const Case cases[] = {
      {6, 255, env_->dataPath, false},     {7, 1023, env_->configText, false}, {8, 255, env_->text8, false},
      {12, 126, env_->serverName, true},   {16, 127, env_->companyCode, false}, {17, 64, env_->userCode, false},
      {18, 63, env_->password, false},     {19, 15, env_->logonString4, false}, {25, 255, env_->text25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("setting " + std::to_string(c.number));
    const std::string full(c.maxLength, 'x');
    // A text of exactly maxLength characters is accepted; one character more is refused whole
    // rather than cut.
    ASSERT_EQ(RMSetEnvMode(env_, c.number, RM_TEXT_VALUE(full.c_str())), 0);
    EXPECT_EQ(std::string(c.field), full);
    EXPECT_EQ(RMGetEnvMode(env_, c.number), RM_TEXT_VALUE(c.field)) << "texts read back as a pointer to the field";

    const std::string over(c.maxLength + 1, 'y');
    EXPECT_EQ(RMSetEnvMode(env_, c.number, RM_TEXT_VALUE(over.c_str())), RM_REFUSED);
    EXPECT_EQ(std::string(c.field), full) << "a refused text leaves the field as it was";

    // A shorter text leaves nothing of the longer one behind it.
    ASSERT_EQ(RMSetEnvMode(env_, c.number, RM_TEXT_VALUE("ab")), 0);
    // Checks from index 2 through maxLength, so the byte of the old terminator is included. For
    // setting 19, bytes 2 to 15 must all be 0 after "ab" replaced fifteen 'x'.
    EXPECT_TRUE(std::all_of(c.field + 2, c.field + c.maxLength + 1, [](char ch) { return ch == 0; }));

    EXPECT_EQ(RMSetEnvMode(env_, c.number, RM_TEXT_VALUE(nullptr)), c.nullClears ? 0 : RM_REFUSED);
    EXPECT_EQ(std::string(c.field), c.nullClears ? "" : "ab");
  }
  // Setting 24 cannot be written but reads back as a pointer to its field.
  EXPECT_EQ(RMSetEnvMode(env_, 24, RM_TEXT_VALUE("x")), RM_REFUSED);
  EXPECT_EQ(RMGetEnvMode(env_, 24), RM_TEXT_VALUE(env_->text24));
}

TEST_F(SettingsTest, CatalogListHeadIsReplacedAndReadBack) {
  int first = 0;
  int second = 0;
  // Setting the head returns the previous head, and reading gives the current one, both as
  // addresses. These are local ints, which is why TearDown clears catalogHandles.
  EXPECT_EQ(RMSetEnvMode(env_, RM_ENV_CATALOG_HANDLES, RM_TEXT_VALUE(&first)), 0);
  EXPECT_EQ(RMSetEnvMode(env_, RM_ENV_CATALOG_HANDLES, RM_TEXT_VALUE(&second)), RM_TEXT_VALUE(&first));
  EXPECT_EQ(RMGetEnvMode(env_, RM_ENV_CATALOG_HANDLES), RM_TEXT_VALUE(&second));
}

TEST_F(SettingsTest, SettingOneStartsAndStopsTheRetentionThread) {
  ASSERT_EQ(env_->retentionThreadRunning.load(), 0);
  for (int round = 0; round < 2; ++round) {
    // Setting 1 starts the thread. Setting 0 returns 1, the previous value, and returns only once
    // the thread has ended, since the flag already reads 0. Two rounds show the thread can start
    // again, and value 2 starts nothing.
    ASSERT_EQ(RMSetEnvMode(env_, RM_ENV_HEADER_RETENTION, 1), 0);
    EXPECT_EQ(env_->retentionThreadRunning.load(), 1) << "round " << round;
    ASSERT_EQ(RMSetEnvMode(env_, RM_ENV_HEADER_RETENTION, 0), 1);
    EXPECT_EQ(env_->retentionThreadRunning.load(), 0) << "the call waits for the thread to end";
  }
  ASSERT_EQ(RMSetEnvMode(env_, RM_ENV_HEADER_RETENTION, 2), RM_REFUSED);
  EXPECT_EQ(env_->retentionThreadRunning.load(), 0);
}

// ---- File facts ----

class SettingsFileFactsTest : public qln::testing::FileTest {};

// Records with a six-byte external key (key 0) and '|'-separated fields; long records kept in pieces.
KeyedFileDesign ExternalKeyDesign() {
  KeyedFileDesign design;
  design.maxRecordLength = 100;
  design.externalKeyLength = 6;
  design.separator = '|';
  design.longRecords = true;
  // One key whose single segment covers the 6-byte external key.
  design.keys = {{{SegmentDesign{255, 0, 6}}}};
  return design;
}

// Keys from the data, fields length-prefixed, no long records.
KeyedFileDesign LengthPrefixedDataKey() { return qln::testing::LengthPrefixedDesign(40, {{0, 0, 4}}); }

TEST_F(SettingsFileFactsTest, KeyedFileFacts) {
  struct Case {
    const char* what;
    KeyedFileDesign design;
    int64_t separator, longRecords, keyPart, keyLength, maxRecord, keyAndBuffer;
  };
  // Record buffer: maximum record length + 3 + external key length + 4 (block format).
  const Case cases[] = {
      {"external key", ExternalKeyDesign(), '|', 1, 6, 6, 100, 6 + (100 + 3 + 6 + 4)},
      {"length-prefixed", LengthPrefixedDataKey(), -1, 0, 0, 4, 40, 4 + (40 + 3 + 0 + 4)},
  };
  // Worked numbers for the record-buffer rule: 6 + (100 + 3 + 6 + 4) = 119 for the external-key
  // design and 4 + (40 + 3 + 0 + 4) = 51 for the length-prefixed one, the leading number being the
  // key length. Length-prefixed files report separator -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileHandle* h = Create(c.design);
    ASSERT_NE(h, RMK_BAD_HANDLE);
    const std::string key = "keyA01";
    // keyPart also serves as the key length passed to RMK_insert. With 6 the key is the external
    // "keyA01" and the data "data". With 0 no external key is given, so the data must begin with
    // the 4-byte key "keyA".
    const std::string data = c.keyPart == 0 ? "keyAdata" : "data";
    ASSERT_EQ(RMK_insert(h, data.data(), static_cast<int32_t>(data.size()), key.data(), c.keyPart), 0);
    ASSERT_EQ(RMK_insert(h, "keyBmore", 8, "keyB02", c.keyPart), 0);
    char buffer[200];
    ASSERT_GT(RMK_read(h, buffer, sizeof buffer, RMK_READ_PREVIOUS), 0) << RMK_geterrno(h);  // back to keyA

    EXPECT_EQ(RMGetEnvMode(h, RM_FILE_SEPARATOR), c.separator);
    EXPECT_EQ(RMGetEnvMode(h, RM_FILE_LONG_RECORDS), c.longRecords);
    // Field 1 begins after the external key, so its offset is the external key length, 6 or 0.
    EXPECT_EQ(RMGetEnvMode(h, RM_FILE_FIELD1_OFFSET), c.keyPart);
    EXPECT_EQ(RMGetEnvMode(h, RM_FILE_KEY_LENGTH), c.keyLength);
    EXPECT_EQ(RMGetEnvMode(h, RM_FILE_CURRENT_KEY_LENGTH), c.keyLength);
    EXPECT_EQ(RMGetEnvMode(h, RM_FILE_MAX_RECORD), c.maxRecord);
    EXPECT_EQ(RMGetEnvMode(h, RM_FILE_KEY_AND_BUFFER), c.keyAndBuffer);
    EXPECT_EQ(RMGetEnvMode(h, RM_FILE_RECORD_COUNT), 2);
    // The long-records fact must agree with the kFileLongRecords bit of the control flags.
    EXPECT_EQ((RMGetEnvMode(h, RM_FILE_CONTROL_FLAGS) & kFileLongRecords) != 0, c.longRecords == 1);
    const auto* currentKey = reinterpret_cast<const char*>(RMGetEnvMode(h, RM_FILE_CURRENT_KEY));
    ASSERT_NE(currentKey, nullptr);
    // The current key is compared over the key length: "keyA01" for the external key and "keyA"
    // for the data key.
    EXPECT_EQ(std::string(currentKey, static_cast<size_t>(c.keyLength)), key.substr(0, c.keyLength));
    const auto* header = reinterpret_cast<const char*>(RMGetEnvMode(h, RM_FILE_CACHED_HEADER));
    ASSERT_NE(header, nullptr);
    // The cached header starts with one of two 8-byte markers.
    const std::string magic(header, 8);
    EXPECT_TRUE(magic == "[Radoro]" || magic == "[Zuvori]") << magic;
    EXPECT_EQ(RMK_close(h), 0);
  }
}

TEST_F(SettingsFileFactsTest, FactNumbersOutsideTheTableAndBadHandlesAreRefused) {
  FileHandle* h = Create(LengthPrefixedDataKey());
  ASSERT_NE(h, RMK_BAD_HANDLE);
  // Negative numbers outside the file facts, a bad handle and a null handle are all refused.
  for (int32_t number : {-12, -100, INT32_MIN}) EXPECT_EQ(RMGetEnvMode(h, number), RM_REFUSED) << number;
  EXPECT_EQ(RMGetEnvMode(RMK_BAD_HANDLE, RM_FILE_MAX_RECORD), RM_REFUSED);
  EXPECT_EQ(RMGetEnvMode(nullptr, RM_FILE_MAX_RECORD), RM_REFUSED);
}

TEST_F(SettingsFileFactsTest, KindsWithoutAHeaderCountGiveMinusOne) {
  // A remote-kind handle made without a file has no header. The record count reads -1, and the
  // long-records fact and the cached-header pointer both read 0.
  FileHandle* h = qln::testing::NewFakeHandle(env_, "", RMK_KIND_REMOTE);
  EXPECT_EQ(RMGetEnvMode(h, RM_FILE_RECORD_COUNT), -1);
  EXPECT_EQ(RMGetEnvMode(h, RM_FILE_LONG_RECORDS), 0);
  EXPECT_EQ(RMGetEnvMode(h, RM_FILE_CACHED_HEADER), 0);
}

}  // namespace
