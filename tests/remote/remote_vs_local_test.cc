// Remote files read and change exactly as local ones: one table of record operations runs, in order, on
// a local file and, through the real qlnio-serve, on an identical copy of it; every step's outcome
// (result, error number, the bytes handed back) must match. The table runs over plain frames, with the
// run-length code, with zlib, through a relay that cuts every frame into one-byte segments, and over
// TLS with and without zlib; its reading steps also run against the cached kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "keys/key_model.h"
#include "qlnio.h"
#include "support/byte_relay.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"
#include "support/scripted_server.h"
#include "support/serve_client.h"
#include "support/system.h"
#include "support/test_certificates.h"

namespace {

namespace fs = std::filesystem;
using qln::testing::ScopedVariable;

constexpr char kFile[] = "people.dat";
constexpr int32_t kRecords = 40;
constexpr int32_t kReadAhead = 0x0C;  // read flags that ask a remote file for read-ahead
constexpr uint16_t kCached = 0x08;    // open flags that ask for the cached kind

// What one call gave: its result, the error number when it failed, and the bytes it handed back.
std::string Outcome(FileHandle* h, int32_t result, const void* bytes = nullptr, int32_t capacity = 0) {
  std::string text = std::to_string(result);
  if (result < 0 && result != RMK_RESTRICTED_END) text += " e" + std::to_string(RMK_geterrno(h));
  const int32_t shown = result == RMK_READ_TOO_SMALL ? capacity : std::min(result, capacity);
  if (bytes != nullptr && shown > 0) text += " [" + std::string(static_cast<const char*>(bytes), static_cast<size_t>(shown)) + "]";
  return text + "; ";
}

std::string Read(FileHandle* h, int32_t mode, int32_t capacity = 200) {
  char buffer[200] = {};
  return Outcome(h, RMK_read(h, buffer, capacity, mode), buffer, capacity);
}

std::string Seek(FileHandle* h, const std::string& key, int32_t keyNumber) {
  return Outcome(h, RMK_seek(h, key.data(), key.empty() ? -1 : static_cast<int32_t>(key.size()), keyNumber));
}

// Seeks to the start of a key and reads in `mode` until a read fails.
std::string ReadThrough(FileHandle* h, int32_t keyNumber, int32_t mode) {
  std::string all = Seek(h, "", keyNumber);
  for (int i = 0; i <= kRecords + 5; ++i) {
    const std::string step = Read(h, mode);
    all += step;
    if (step[0] == '-') break;
  }
  return all;
}

// Restricted reads onward until one fails or passes the end.
std::string RestrictedThrough(FileHandle* h, int32_t flags) {
  std::string all;
  for (int i = 0; i <= kRecords + 5; ++i) {
    char buffer[200] = {};
    char key[64] = {};
    uint8_t keyLength = 0;
    const int32_t n = RMK_RestrictedRead(h, buffer, sizeof buffer, RMK_READ_NEXT, key, &keyLength, nullptr, 0,
                                         sizeof key, flags);
    all += Outcome(h, n, buffer, sizeof buffer);
    if (n < 0) break;
  }
  return all;
}

std::string Insert(FileHandle* h, const std::string& record) {
  return Outcome(h, RMK_insert(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0));
}

// A request packet of RMK_read_FIRST: no restrictions, then the seek key on `keyNumber`.
std::string FirstPacket(const std::string& key, int keyNumber) {
  return std::string{0, 0, 0, static_cast<char>(key.size()), 0, static_cast<char>(keyNumber)} + key;
}

std::string ReadFirst(FileHandle* h, const std::string& key, int keyNumber, int32_t mode) {
  const std::string packet = FirstPacket(key, keyNumber);
  char buffer[200] = {};
  char keyOut[64] = {};
  uint8_t keyLength = 0;
  const int32_t n = RMK_read_FIRST(h, buffer, sizeof buffer, mode, keyOut, &keyLength, nullptr, nullptr, 0,
                                   packet.data(), static_cast<int32_t>(packet.size()));
  return Outcome(h, n, buffer, sizeof buffer);
}

// The outcomes of several calls, in the order the calls are written (the elements of a braced list are
// evaluated in order; the operands of + are not).
std::string Join(std::initializer_list<std::string> outcomes) {
  std::string all;
  for (const std::string& outcome : outcomes) all += outcome;
  return all;
}

struct Step {
  const char* name;
  bool reads;  // changes nothing: also run against the cached kind
  std::function<std::string(Environment*, FileHandle*)> run;
};

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps{
      {"key 1 forward", true, [](Environment*, FileHandle* h) { return ReadThrough(h, 1, RMK_READ_NEXT); }},
      {"key 2 forward", true, [](Environment*, FileHandle* h) { return ReadThrough(h, 2, RMK_READ_NEXT); }},
      {"key 1 backward", true, [](Environment*, FileHandle* h) { return ReadThrough(h, 1, RMK_READ_PREVIOUS); }},
      {"exact seek, then current and next", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "C0005", 1), Read(h, RMK_READ_CURRENT), Read(h, RMK_READ_NEXT)}); }},
      {"inexact seek, then current and next", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "C0004X", 1), Read(h, RMK_READ_CURRENT), Read(h, RMK_READ_NEXT)}); }},
      {"inexact seek, then previous", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "C0004X", 1), Read(h, RMK_READ_PREVIOUS)}); }},
      {"seek past the end, then next and previous", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "Z", 1), Read(h, RMK_READ_NEXT), Read(h, RMK_READ_PREVIOUS)}); }},
      {"previous from the first record", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "C0001", 1), Read(h, RMK_READ_PREVIOUS)}); }},
      {"a key number the file lacks", true, [](Environment*, FileHandle* h) { return Seek(h, "C0001", 9); }},
      {"a buffer too small for the record", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "C0003", 1), Read(h, RMK_READ_CURRENT, 4)}); }},
      {"the key of another key number", true,
       [](Environment*, FileHandle* h) {
         char key[64] = {};
         const std::string before = Join({Seek(h, "C0003", 1), Read(h, RMK_READ_CURRENT)});
         return Join({before, Outcome(h, RMK_GetKey(h, key, sizeof key, 2), key, sizeof key)});
       }},
      {"a position kept and gone back to", true,
       [](Environment*, FileHandle* h) {
         const std::string before = Join({Seek(h, "C0007", 1), Read(h, RMK_READ_CURRENT)});
         const int32_t position = RMK_getpos(h);
         Seek(h, "C0001", 1);
         return Join({before, Outcome(h, RMK_setpos(h, static_cast<uint32_t>(position))), Read(h, RMK_READ_CURRENT),
                Read(h, RMK_READ_NEXT)});
       }},
      {"the dictionary", true,
       [](Environment*, FileHandle* h) {
         char buffer[100] = {};
         return Outcome(h, RMK_dict(h, 0, buffer, sizeof buffer), buffer, sizeof buffer);
       }},
      {"restricted reads that no record passes", false,
       [](Environment*, FileHandle* h) {
         static const char kNobody[] = "NOBODY";
         const RMK_RESTRICTION nobody{2, 0, 0, RMK_RESTRICT_EQUAL, 0, 6, kNobody};
         return Join({Outcome(h, RMK_PutRestrictInfo(h, 0, &nobody)), Seek(h, "", 1),
                RestrictedThrough(h, RMK_RESTRICT_APPLY | kReadAhead)});
       }},
      {"restricted reads that some records pass", false,
       [](Environment*, FileHandle* h) {
         static const char kName[] = "N3";
         const RMK_RESTRICTION some{2, 0, 2, RMK_RESTRICT_EQUAL, 0, 2, kName};
         return Join({Outcome(h, RMK_PutRestrictInfo(h, 0, &some)), Seek(h, "", 1),
                RestrictedThrough(h, RMK_RESTRICT_APPLY | kReadAhead)});
       }},
      {"read-ahead up to a key limit", false,
       [](Environment*, FileHandle* h) {
         const std::string limit = Outcome(h, RMK_PutMaxKeyInfo(h, "C0012", 5));
         const std::string reads = Join({Seek(h, "C0003", 1), RestrictedThrough(h, RMK_RESTRICT_IGNORE | kReadAhead)});
         return Join({limit, reads, Outcome(h, RMK_PutMaxKeyInfo(h, "", 0))});
       }},
      {"read-ahead interrupted by a seek", false,
       [](Environment*, FileHandle* h) {
         char buffer[200];
         char key[64];
         uint8_t keyLength = 0;
         std::string all = Seek(h, "", 1);
         for (int i = 0; i < 3; ++i) {
           const int32_t n = RMK_RestrictedRead(h, buffer, sizeof buffer, RMK_READ_NEXT, key, &keyLength, nullptr, 0,
                                                sizeof key, RMK_RESTRICT_IGNORE | kReadAhead);
           all += Outcome(h, n, buffer, sizeof buffer);
         }
         return Join({all, Seek(h, "C0030", 1), Read(h, RMK_READ_CURRENT), Read(h, RMK_READ_NEXT)});
       }},
      {"point reads in one call", false,
       [](Environment*, FileHandle* h) {
         return Join({ReadFirst(h, "C0009", 1, RMK_READ_CURRENT), ReadFirst(h, "C0009X", 1, RMK_READ_CURRENT),
                ReadFirst(h, "ZZ", 1, RMK_READ_CURRENT)});
       }},
      {"physical order", false,
       [](Environment*, FileHandle* h) {
         std::string all = Outcome(h, RMK_RawReadMode(h, 1));
         for (int i = 0; i < 4; ++i) all += Read(h, RMK_READ_NEXT);
         return Join({all, Outcome(h, RMK_RawReadMode(h, 0))});
       }},
      {"a key adjusted to its stored form", false,
       [](Environment*, FileHandle* h) {
         char key[8] = "n12";
         return Outcome(h, RMK_keyadjust(h, key, 3, 2), key, 3);
       }},
      {"insert, then read it back", false,
       [](Environment*, FileHandle* h) { return Join({Insert(h, "C0999|N9 new|9"), Seek(h, "C0999", 1), Read(h, RMK_READ_CURRENT)}); }},
      {"insert of a key that exists", false, [](Environment*, FileHandle* h) { return Insert(h, "C0002|N2 again|2"); }},
      {"update, then read it back", false,
       [](Environment*, FileHandle* h) {
         const std::string record = "C0002|N2 changed|22";
         return Join({Seek(h, "C0002", 1), Read(h, RMK_READ_CURRENT),
                Outcome(h, RMK_update(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0)),
                Seek(h, "C0002", 1), Read(h, RMK_READ_CURRENT)});
       }},
      {"remove, then read around it", false,
       [](Environment*, FileHandle* h) {
         return Join({Outcome(h, RMK_remove(h, "C0004", 5)), Seek(h, "C0004", 1), Read(h, RMK_READ_CURRENT),
                Read(h, RMK_READ_NEXT)});
       }},
      {"remove a key that is missing", false, [](Environment*, FileHandle* h) { return Outcome(h, RMK_remove(h, "C0777", 5)); }},
      {"a transaction rolled back", false,
       [](Environment* env, FileHandle* h) {
         return Join({Outcome(h, RMK_BeginTX(env)), Insert(h, "C0888|N8 rolled back|8"), Outcome(h, RMK_RollbackTX(env)),
                Seek(h, "C0888", 1)});
       }},
      {"a transaction committed", false,
       [](Environment* env, FileHandle* h) {
         return Join({Outcome(h, RMK_BeginTX(env)), Insert(h, "C0889|N8 kept|8"), Outcome(h, RMK_remove(h, "C0010", 5)),
                Outcome(h, RMK_CommitTX(env)), Seek(h, "C0889", 1), Read(h, RMK_READ_CURRENT), Seek(h, "C0010", 1)});
       }},
      {"everything read again", true, [](Environment*, FileHandle* h) { return ReadThrough(h, 1, RMK_READ_NEXT); }},
  };
  return steps;
}

enum class Route { kPlain, kRunLength, kZlib, kByteRelay, kTls, kTlsZlib };

struct RouteCase {
  const char* name;
  Route route;
};

class RemoteVsLocal : public qln::testing::FileTest, public ::testing::WithParamInterface<RouteCase> {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    QLN_SKIP_ON_WINDOWS("qlnio-serve is started as a POSIX program");
    localPath_ = dir_.path() + "/" + kFile;
    root_ = dir_.path() + "/root";
    fs::create_directory(root_);
    std::vector<qln::testing::BuiltRecord> records;
    for (int32_t i = 1; i <= kRecords; ++i) {
      char code[8];
      std::snprintf(code, sizeof code, "C%04d", i);
      records.push_back({"", std::string(code) + "|N" + std::to_string(i % 7) + " name " + std::to_string(i) + "|" +
                                 std::to_string(i * 3)});
    }
    qln::testing::BuildOptions options;
    options.dictionary = {"the first dictionary entry"};
    const auto design = qln::testing::FieldKeyDesign(60, {{5}, {6, qln::kSegmentUpperCase}});
    ASSERT_EQ(qln::testing::BuildKeyedFile(localPath_, design, records, options), "");
    fs::copy_file(localPath_, root_ + "/" + kFile);
    const bool secure = GetParam().route == Route::kTls || GetParam().route == Route::kTlsZlib;
    std::vector<std::string> serverOptions;
    if (secure) {
      const qln::testing::TestCertificates& certificates = qln::testing::Certificates();
      ASSERT_EQ(certificates.error, "");
      serverOptions = {"--tls-cert", certificates.signedByCa.certificate, "--tls-key", certificates.signedByCa.key};
      variables_.push_back(std::make_unique<ScopedVariable>("QLN_TLS_CA_FILE", certificates.ca));
    }
    server_ = std::make_unique<qln::testing::ServeProcess>(root_, serverOptions);
    ASSERT_TRUE(server_->Started());
    uint16_t port = server_->port();
    switch (GetParam().route) {
      case Route::kTls:
      case Route::kPlain:
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_TCP_MTU", "100000000"));
        break;
      case Route::kRunLength:
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_COMPRESSION_MODE", "0"));
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_TCP_MTU", "8"));
        break;
      case Route::kZlib:
      case Route::kTlsZlib:
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_COMPRESSION_MODE", "1"));
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_TCP_MTU", "8"));
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_TCP_ZLIB", "16"));
        break;
      case Route::kByteRelay:
        relay_ = std::make_unique<qln::testing::ByteRelay>(port);
        ASSERT_TRUE(relay_->Started());
        port = relay_->Port();
        break;
    }
    remoteName_ = "[rmt:127.0.0.1;" + std::to_string(port) + "]" + kFile;
    remoteEnv_ = RMK_AllocEnv();
    RMSetEnvMode(remoteEnv_, RM_ENV_SECURE_TRANSPORT, secure ? 1 : 0);
  }
  void TearDown() override {
    if (remoteEnv_ != nullptr) RMK_DeAllocEnv(remoteEnv_);
    relay_.reset();
    server_.reset();
    FileTest::TearDown();
  }

  // Runs the steps (all, or those that only read) on the local file and on the remote one opened with
  // `remoteFlags`, and compares every outcome.
  void Compare(uint16_t remoteFlags, bool readsOnly, int32_t expectedKind) {
    FileHandle* local = ExpectOpen(localPath_);
    int32_t error = 0;
    FileHandle* remote = RMK_OpenExt(remoteEnv_, remoteName_.c_str(), nullptr, 0, remoteFlags, &error);
    ASSERT_NE(remote, RMK_BAD_HANDLE) << "error " << error;
    EXPECT_EQ(remote->fileKind, expectedKind);
    for (const Step& step : Steps()) {
      if (readsOnly && !step.reads) continue;
      const std::string here = step.run(env_, local);
      const std::string there = step.run(remoteEnv_, remote);
      EXPECT_EQ(there, here) << step.name;
    }
  }

  std::string localPath_;
  std::string root_;
  std::string remoteName_;
  Environment* remoteEnv_ = nullptr;
  std::unique_ptr<qln::testing::ServeProcess> server_;
  std::unique_ptr<qln::testing::ByteRelay> relay_;
  std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

TEST_P(RemoteVsLocal, EveryStepGivesWhatTheLocalFileGives) { Compare(0, false, RMK_KIND_REMOTE); }

TEST_P(RemoteVsLocal, TheCachedKindReadsAsTheLocalFile) { Compare(kCached, true, RMK_KIND_REMOTE_CACHED); }

INSTANTIATE_TEST_SUITE_P(Routes, RemoteVsLocal,
                         ::testing::Values(RouteCase{"Plain", Route::kPlain}, RouteCase{"RunLength", Route::kRunLength},
                                           RouteCase{"Zlib", Route::kZlib}, RouteCase{"ByteRelay", Route::kByteRelay},
                                           RouteCase{"Tls", Route::kTls}, RouteCase{"TlsZlib", Route::kTlsZlib}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

}  // namespace
