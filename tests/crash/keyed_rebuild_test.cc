// Rebuilding a keyed file from its records: a file whose trees lost their roots comes back whole, with
// its design, dictionary and password, for each way records are stored; a protected file needs its
// password; the tool replaces the original only after the rebuilt file passes the verifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "check/keyed_check.h"
#include "create/keyed_create.h"
#include "keyed/keyed_format.h"
#include "qlnio.h"
#include "rebuild/keyed_rebuild.h"
#include "support/file_bytes.h"
#include "support/file_test.h"
#include "support/run_tool.h"
#include "support/keyed_designs.h"

namespace {

using qln::tools::Compression;
using qln::testing::OpenFile;
using qln::testing::ReadFileBytes;
using qln::testing::WriteRecord;
using qln::tools::KeyedFileDesign;

struct Case {
  const char* name;
  bool blockFormat;
  Compression compression;
  bool longRecords;
  int16_t externalKeyLength;
  int32_t protection;  // -1: no password
};

KeyedFileDesign DesignFor(const Case& c) {
  KeyedFileDesign design = qln::testing::FieldKeyDesign(c.longRecords ? 30 : 90, {{6}, {4}});
  design.blockFormat = c.blockFormat;
  design.compression = c.compression;
  design.longRecords = c.longRecords;
  design.externalKeyLength = c.externalKeyLength;
  return design;
}

std::string Record(int i) {
  std::string record = "R" + std::to_string(10000 + i) + "|g" + std::to_string(i % 5) + "|";
  record.append(static_cast<size_t>(10 + i % 70), static_cast<char>('a' + i % 26));
  return record;
}

// Every record by key 0 and by key 2 (which must agree), and dictionary element 0.
std::multimap<std::string, std::string> Contents(const std::string& path, const char* password, std::string* dict) {
  std::multimap<std::string, std::string> records;
  Environment* env = RMK_AllocEnv();
  FileHandle* h = OpenFile(env, path, password);
  EXPECT_NE(h, RMK_BAD_HANDLE);
  char buffer[256];
  for (int32_t key : {1, 2}) {
    RMK_seek(h, "", -1, key);
    for (int32_t n; (n = RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT)) >= 0;) {
      records.emplace(std::to_string(key), std::string(buffer, static_cast<size_t>(n)));
    }
  }
  const int32_t n = RMK_dict(h, 0, buffer, sizeof buffer);
  *dict = n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  RMK_DeAllocEnv(env);
  return records;
}

// Clears every root of the header: no key reaches any record, the data blocks still hold them all.
void DropRoots(const std::string& path) {
  qln::testing::PatchFileBytes(path, qln::keyed::kHeaderRoots, std::string(4 * qln::keyed::kMaxKeys, '\0'));
}

TEST(CrashRebuild, RecordsComeBackFromEveryStorageWhenTheTreesAreLost) {
  const Case cases[] = {
      {"block format", true, Compression::kNone, false, 0, -1},
      {"slot format", false, Compression::kNone, false, 0, -1},
      {"zlib compression", true, Compression::kZlib, false, 0, -1},
      {"run-length compression", true, Compression::kRunLength, false, 0, -1},
      {"long records", true, Compression::kNone, true, 0, -1},
      {"external key", true, Compression::kNone, false, 5, -1},
      {"enciphered blocks", true, Compression::kNone, false, 0, 2},
      {"password, plain blocks", false, Compression::kNone, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qln::testing::TempDir dir;
    const std::string path = dir.path() + "/damaged.dat";
    ASSERT_EQ(qln::tools::CreateKeyedFile(path, DesignFor(c)), "");
    Environment* env = RMK_AllocEnv();
    FileHandle* h = OpenFile(env, path, nullptr);
    ASSERT_EQ(RMK_dict_add(h, 0, "field list", 10), 0);
    if (c.protection >= 0) {
      ASSERT_EQ(RMK_SetPswd(h, "secret", 6, c.protection), 0);
      RMK_close(h);
      h = OpenFile(env, path, "secret");
    }
    for (int i = 0; i < 300; ++i) {
      const std::string record = Record(i);
      const std::string external = "x" + std::to_string(i % 1000);
      ASSERT_EQ(RMK_ExtWrite(h, record.data(), static_cast<int32_t>(record.size()), external.data(),
                             c.externalKeyLength > 0 ? static_cast<int32_t>(external.size()) : 0, RMK_WRITE_INSERT, 0), 0);
    }
    for (int i = 0; i < 300; i += 7) {
      const std::string key = "R" + std::to_string(10000 + i);
      ASSERT_EQ(RMK_remove(h, key.data(), static_cast<int32_t>(key.size())), 0);
    }
    RMK_DeAllocEnv(env);
    const char* password = c.protection >= 0 ? "secret" : nullptr;
    std::string dictBefore;
    const auto before = Contents(path, password, &dictBefore);
    DropRoots(path);
    ASSERT_FALSE(qln::tools::CheckKeyedFile(path).Clean());

    qln::tools::RebuildOptions options{path, dir.path() + "/rebuilt.dat", "", 1000};
    if (c.protection == 2) {
      EXPECT_NE(qln::tools::RebuildKeyedFile(options).error, "") << "enciphered blocks need the password";
    }
    if (password != nullptr) options.password = password;
    const qln::tools::RebuildReport report = qln::tools::RebuildKeyedFile(options);
    ASSERT_EQ(report.error, "");
    for (const auto& v : report.check.violations) ADD_FAILURE() << v.Describe();
    EXPECT_EQ(report.recordsKept, 300u - 43u);
    EXPECT_EQ(report.piecesDropped, 0u);
    std::string dictAfter;
    EXPECT_EQ(Contents(options.output, password, &dictAfter), before);
    EXPECT_EQ(dictAfter, dictBefore);
  }
}

// The tool rebuilds in place: the original moves to ".bak" only once the new file passes, and a later
// rebuild's backup replaces the earlier one.
TEST(CrashRebuild, TheToolReplacesTheFileAndKeepsABackup) {
  qln::testing::TempDir dir;
  const std::string path = dir.path() + "/tool.dat";
  ASSERT_EQ(qln::tools::CreateKeyedFile(path, DesignFor({"", true, Compression::kNone, false, 0, -1})), "");
  Environment* env = RMK_AllocEnv();
  FileHandle* h = OpenFile(env, path, nullptr);
  for (int i = 0; i < 50; ++i) {
    const std::string record = Record(i);
    ASSERT_EQ(WriteRecord(h, record), 0);
  }
  RMK_DeAllocEnv(env);
  DropRoots(path);
  const std::string damaged = ReadFileBytes(path);
  const qln::testing::ToolRun run = qln::testing::RunTool("rebuild " + path);
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string out = run.out;
  EXPECT_NE(out.find("50 records found, 50 kept, 0 pieces dropped"), std::string::npos) << out;
  EXPECT_EQ(ReadFileBytes(path + ".bak"), damaged);
  EXPECT_TRUE(qln::tools::CheckKeyedFile(path).Clean());
  EXPECT_NE(qln::testing::RunTool("rebuild " + path + " --output " + path + ".bak").status, 0)
      << "an existing output file is not overwritten";
  // A second rebuild in place replaces the first one's backup with the file it started from.
  const std::string rebuiltOnce = ReadFileBytes(path);
  ASSERT_EQ(qln::testing::RunTool("rebuild " + path).status, 0);
  EXPECT_EQ(ReadFileBytes(path + ".bak"), rebuiltOnce);
  EXPECT_TRUE(qln::tools::CheckKeyedFile(path).Clean());
}

}  // namespace
