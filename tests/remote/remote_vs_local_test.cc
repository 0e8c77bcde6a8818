// The same record calls on a keyed file opened locally and through qlnio-serve give the same results,
// with traffic compression off, run-length and zlib, and with the file cached whole. (Built once the
// tests can start qlnio-serve.)
#if __has_include("support/serve_client.h")
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/records.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"
#include "support/scripted_server.h"
#include "support/serve_client.h"

namespace qln::testing {
namespace {

struct Operation {
  const char* what;
  std::function<std::string(FileHandle*)> run;
};

std::string Number(int32_t result, FileHandle* h) {
  return result >= 0 ? std::to_string(result) : std::to_string(result) + " error " + std::to_string(RMK_geterrno(h));
}

std::string Scan(FileHandle* h, int32_t flags) {
  std::string seen;
  char record[80];
  char key[16];
  uint8_t keyLength = 0;
  int32_t mode = RMK_READ_CURRENT;
  for (int32_t length; (length = RMK_RestrictedRead(h, record, sizeof record, mode, key, &keyLength, nullptr, 0,
                                                     sizeof key, flags)) > 0;) {
    seen += std::string(record, static_cast<size_t>(length)) + ";";
    mode = RMK_READ_NEXT;
  }
  return seen;
}

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> operations = {
      {"seek exact", [](FileHandle* h) { return Number(RMK_seek(h, "c003", 4, 0), h); }},
      {"read current", [](FileHandle* h) { return ReadRecord(h, RMK_READ_CURRENT); }},
      {"read next", [](FileHandle* h) { return ReadRecord(h, RMK_READ_NEXT); }},
      {"read previous", [](FileHandle* h) { return ReadRecord(h, RMK_READ_PREVIOUS); }},
      {"seek between keys", [](FileHandle* h) { return Number(RMK_seek(h, "c0035", 5, 0), h); }},
      {"read next after it", [](FileHandle* h) { return ReadRecord(h, RMK_READ_NEXT); }},
      {"seek on the second key", [](FileHandle* h) { return Number(RMK_seek(h, "n", 1, 1), h); }},
      {"read current on it", [](FileHandle* h) { return ReadRecord(h, RMK_READ_CURRENT); }},
      {"seek first", [](FileHandle* h) { return Number(RMK_seek(h, "c000", 4, 0), h); }},
      {"scan in key order", [](FileHandle* h) { return Scan(h, 0); }},
      {"seek first again", [](FileHandle* h) { return Number(RMK_seek(h, "c000", 4, 0), h); }},
      {"scan with read-ahead", [](FileHandle* h) { return Scan(h, 0x0C); }},
      {"write a new record", [](FileHandle* h) { return Number(WriteRecord(h, "c0105|new|x"), h); }},
      {"seek it", [](FileHandle* h) { return Number(RMK_seek(h, "c010", 4, 0), h); }},
      {"read it", [](FileHandle* h) { return ReadRecord(h, RMK_READ_CURRENT); }},
      {"remove it", [](FileHandle* h) { return Number(RMK_remove(h, "c010", 4), h); }},
      {"seek it again", [](FileHandle* h) { return Number(RMK_seek(h, "c010", 4, 0), h); }},
      {"read past the end", [](FileHandle* h) {
         RMK_seek(h, "c019", 4, 0);
         ReadRecord(h, RMK_READ_CURRENT);
         return ReadRecord(h, RMK_READ_NEXT);
       }},
  };
  return operations;
}

std::vector<std::string> RunAll(FileHandle* h) {
  std::vector<std::string> results;
  for (const Operation& operation : Operations()) results.push_back(operation.what + std::string(": ") + operation.run(h));
  return results;
}

class RemoteVsLocalTest : public FileTest {
 protected:
  std::string BuildFile() {
    std::vector<BuiltRecord> records;
    for (int i = 0; i < 20; ++i) {
      char code[8];
      std::snprintf(code, sizeof code, "c%03d", i);
      records.push_back({"", std::string(code) + "|n" + std::to_string(i % 7) + "|" + std::string(20 + i, 'p')});
    }
    return Build(FieldKeyDesign(80, {{4}, {2}}), records);
  }
};

TEST_F(RemoteVsLocalTest, EveryOperationGivesTheSameResult) {
  const std::string localPath = BuildFile();
  FileHandle* local = ExpectOpen(localPath);
  const std::vector<std::string> expected = RunAll(local);
  ServeProcess server(dir_.path());
  ASSERT_TRUE(server.Started());
  struct Mode {
    const char* what;
    const char* forced;  // RMK_COMPRESSION_MODE
    const char* threshold;
    uint16_t flags;     // 0x08: all records cached
    int32_t kind;
  };
  const std::vector<Mode> modes = {
      {"plain", "0", "1000000", 0, RMK_KIND_REMOTE},
      {"run-length", "0", "16", 0, RMK_KIND_REMOTE},
      {"zlib", "100", "16", 0, RMK_KIND_REMOTE},
      {"cached", "0", "1000000", 0x08, RMK_KIND_REMOTE_CACHED},
  };
  for (const Mode& mode : modes) {
    const std::string remotePath = BuildFile();
    const std::string name = remotePath.substr(remotePath.rfind('/') + 1);
    ScopedVariable forced("RMK_COMPRESSION_MODE", mode.forced);
    ScopedVariable threshold("RMK_TCP_MTU", mode.threshold);
    ScopedVariable zlibThreshold("RMK_TCP_ZLIB", "64");
    Environment* env = RMK_AllocEnv();
    int32_t error = 0;
    FileHandle* remote = RMK_OpenExt(env, ("[rmt:127.0.0.1;" + std::to_string(server.port()) + "]" + name).c_str(),
                                     nullptr, 0, mode.flags, &error);
    ASSERT_NE(remote, RMK_BAD_HANDLE) << mode.what << ": error " << error;
    EXPECT_EQ(remote->fileKind, mode.kind) << mode.what;
    EXPECT_EQ(RunAll(remote), expected) << mode.what;
    RMK_DeAllocEnv(env);
  }
}

}  // namespace
}  // namespace qln::testing
#endif
