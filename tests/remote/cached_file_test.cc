// Kind 24: a small file opened for caching is loaded once and served from memory, reads as the same
// file read locally does, and turns into kind 23 when written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/remote_file.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"
#include "support/remote_fixture.h"

namespace qln::testing {
namespace {

constexpr uint16_t kCachedOpen = 0x08;

// A LoadFile reply holding `records` (key, record) in key order.
Bytes LoadReply(const std::vector<std::pair<std::string, std::string>>& records) {
  PayloadBuilder entries;
  uint32_t largest = 0;
  for (const auto& [key, record] : records) {
    entries.U8(static_cast<uint8_t>(key.size())).Raw(key).U16(static_cast<uint16_t>(record.size())).Raw(record);
    largest = std::max<uint32_t>(largest, static_cast<uint32_t>(3 + key.size() + record.size()));
  }
  const std::string bytes(entries.bytes().begin(), entries.bytes().end());
  return PayloadBuilder().U32(largest).Counted(bytes).U32(static_cast<uint32_t>(bytes.size()));
}

class CachedFileTest : public RemoteTest {
 protected:
  ScopedVariable limit_{"RMK_CACHE_ALL_FILE_RECS", "3000"};
};

TEST_F(CachedFileTest, KindFollowsTheRecordCountTheFlagsAndTheLimit) {
  struct Case {
    const char* limit;
    int32_t records;
    uint16_t flags;
    uint32_t fileFlags;
    int32_t maxKeyLength;
    int32_t kind;
  };
  const std::vector<Case> cases = {
      {"3000", 3000, kCachedOpen, 0, 10, RMK_KIND_REMOTE_CACHED},
      {"3000", 3001, kCachedOpen, 0, 10, RMK_KIND_REMOTE},
      {"3000", 5, 0x0C, 0, 10, RMK_KIND_REMOTE},
      {"3000", 5, kCachedOpen, kFileLongRecords, 10, RMK_KIND_REMOTE},
      {"3000", 5, kCachedOpen, 0, -10, RMK_KIND_REMOTE},
      {"3000", 0, kCachedOpen, 0, 10, RMK_KIND_REMOTE},
      {"0", 5, kCachedOpen, 0, 10, RMK_KIND_REMOTE},
      {"-5", 5, kCachedOpen, 0, 10, RMK_KIND_REMOTE},  // a negative value keeps the limit before it (0)
      {"5", 5, kCachedOpen, 0, 10, RMK_KIND_REMOTE_CACHED},
      {"-5", 5, kCachedOpen, 0, 10, RMK_KIND_REMOTE_CACHED},
  };
  for (const Case& c : cases) {
    ScopedVariable limit("RMK_CACHE_ALL_FILE_RECS", c.limit);
    ScriptedServer server;
    server.ScriptSetUp();
    ServedFile file;
    file.records = c.records;
    file.fileFlags = c.fileFlags;
    file.maxKeyLength = c.maxKeyLength;
    server.Reply(OpenReply(file));
    server.Start();
    Environment* env = RMK_AllocEnv();
    FileHandle* h = RMK_OpenExt(env, server.Name("f").c_str(), nullptr, 0, c.flags, nullptr);
    ASSERT_NE(h, RMK_BAD_HANDLE);
    EXPECT_EQ(h->fileKind, c.kind) << c.limit << " " << c.records;
    EXPECT_EQ(remote::RemoteOf(h).maxKeyLength, 10);
    RMK_DeAllocEnv(env);
    server.Finish();
  }
}

TEST_F(CachedFileTest, ReadsAreServedFromTheLoadedRecords) {
  ScriptOpen({3, 4, 20, 0});
  server_.Reply(LoadReply({{"aaaa", "A-rec"}, {"cccc", "C-rec"}, {"eeee", "E-rec"}}));
  FileHandle* h = StartAndOpen(kCachedOpen);
  ASSERT_EQ(h->fileKind, RMK_KIND_REMOTE_CACHED);
  EXPECT_EQ(RMK_seek(h, "cccc", 4, 0), 0);
  EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "C-rec");
  const int32_t position = RMK_getpos(h);
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "E-rec");
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "error 4");
  EXPECT_EQ(RMK_setpos(h, static_cast<uint32_t>(position)), 0);
  EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "C-rec");
  EXPECT_EQ(ReadRecord(h, RMK_READ_PREVIOUS), "A-rec");
  EXPECT_EQ(ReadRecord(h, RMK_READ_PREVIOUS), "error 4");
  EXPECT_EQ(RMK_setpos(h, static_cast<uint32_t>(position) + 1), 0);  // inside an entry: names none
  EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "error 4");
  char buffer[8];
  EXPECT_EQ(RMK_ExtReadDirect(h, buffer, 8, 0, 0, static_cast<uint32_t>(position)), 5);
  EXPECT_EQ(RMK_ExtReadDirect(h, buffer, 8, 0, 0, 9999), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE);
  // One LoadFile was the only request of all these reads.
  const std::vector<Bytes> requests = RequestsAfterOpen();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0], PayloadBuilder().U8(64).U32(kServedFileNumber).U32(0).bytes());
  EXPECT_EQ(requests[1][0], 2);  // then the close of the tear-down
}

TEST_F(CachedFileTest, WriteTurnsItIntoKindTwentyThree) {
  ScriptOpen({2, 4, 20, 0});
  server_.Reply(LoadReply({{"aaaa", "A-rec"}, {"cccc", "C-rec"}}));
  server_.Reply(PayloadBuilder().I32(5));                      // WriteRecord
  server_.Reply(PayloadBuilder().I32(5).Counted("Z-rec"));     // ReadDirect
  FileHandle* h = StartAndOpen(kCachedOpen);
  EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "A-rec");
  EXPECT_EQ(RMK_write(h, "B-rec", 5, nullptr, 0), 5);
  EXPECT_EQ(h->fileKind, RMK_KIND_REMOTE);
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "Z-rec");
  const std::vector<Bytes> requests = RequestsAfterOpen();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1][0], 35);
  EXPECT_EQ(requests[2][0], 63);
}

TEST_F(CachedFileTest, LoadReplyThatDoesNotHoldTogetherFailsWithNetworkError) {
  const std::vector<Bytes> replies = {
      // more entry bytes than largest entry x records
      PayloadBuilder().U32(4).Counted(std::string(20, 'x')).U32(20),
      // an entry whose record runs past the area
      PayloadBuilder().U32(40).Counted(std::string("\x01k\x00\x30", 4)).U32(4),
      // a count of entry bytes beyond the entries
      PayloadBuilder().U32(40).Counted(std::string("\x01k\x00\x01r", 5)).U32(90),
  };
  for (const Bytes& reply : replies) {
    ScriptedServer server;
    server.ScriptSetUp();
    server.Reply(OpenReply({2, 4, 20, 0}));
    server.Reply(reply);
    server.Start();
    Environment* env = RMK_AllocEnv();
    FileHandle* h = RMK_OpenExt(env, server.Name("f").c_str(), nullptr, 0, kCachedOpen, nullptr);
    ASSERT_NE(h, RMK_BAD_HANDLE);
    EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "error 43");
    EXPECT_EQ(h->fileKind, RMK_KIND_REMOTE);
    RMK_DeAllocEnv(env);
    server.Finish();
  }
}

// The keys "aaaa", "cccc", "eeee" and a seek for "bbbb" between the first two, then reads in `modes`:
// what a local keyed file gives, and what the cached remote file gives.
class InexactSeekTest : public FileTest {};

std::vector<std::string> ReadsAfterSeek(FileHandle* h, const std::vector<int32_t>& modes) {
  std::vector<std::string> results;
  const int32_t seek = RMK_seek(h, "bbbb", 4, 0);
  results.push_back("seek " + std::to_string(seek) + " error " + std::to_string(RMK_geterrno(h)));
  for (int32_t mode : modes) results.push_back(ReadRecord(h, mode));
  return results;
}

TEST_F(InexactSeekTest, CachedFileReadsLikeTheLocalFile) {
  // The greater key is both the current and the next record; the lesser one is the previous.
  const std::vector<std::vector<int32_t>> sequences = {
      {RMK_READ_CURRENT, RMK_READ_NEXT},
      {RMK_READ_NEXT, RMK_READ_NEXT},
      {RMK_READ_PREVIOUS},
  };
  const std::vector<std::vector<std::string>> expected = {
      {"seek -1 error 3", "cccc|C", "eeee|E"},
      {"seek -1 error 3", "cccc|C", "eeee|E"},
      {"seek -1 error 3", "aaaa|A"},
  };
  FileHandle* local = Create(FieldKeyDesign(64, {{4}}));
  for (const char* record : {"aaaa|A", "cccc|C", "eeee|E"}) ASSERT_GE(WriteRecord(local, record), 0);
  for (size_t i = 0; i < sequences.size(); ++i) {
    const std::vector<int32_t>& modes = sequences[i];
    ScopedVariable threshold("RMK_TCP_MTU", "1000000");
    ScopedVariable limit("RMK_CACHE_ALL_FILE_RECS", "3000");
    ScriptedServer server;
    server.ScriptSetUp();
    server.Reply(OpenReply({3, 4, 64, 0}));
    server.Reply(LoadReply({{"aaaa", "aaaa|A"}, {"cccc", "cccc|C"}, {"eeee", "eeee|E"}}));
    server.Start();
    Environment* env = RMK_AllocEnv();
    FileHandle* cached = RMK_OpenExt(env, server.Name("f").c_str(), nullptr, 0, kCachedOpen, nullptr);
    ASSERT_NE(cached, RMK_BAD_HANDLE);
    EXPECT_EQ(ReadsAfterSeek(local, modes), expected[i]);
    EXPECT_EQ(ReadsAfterSeek(cached, modes), expected[i]);
    RMK_DeAllocEnv(env);
    server.Finish();
  }
}

}  // namespace
}  // namespace qln::testing
