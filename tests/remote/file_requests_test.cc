// Every record call on a remote file of kind 23 is one request whose bytes are fixed, and its reply's
// fields reach the caller; sequential reads are served from read-ahead batches.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "remote/remote_file.h"
#include "support/remote_fixture.h"

namespace qln::testing {
namespace {

// Every file request begins with its one-byte request code and the served file's number; each case
// appends its own arguments.
PayloadBuilder FileRequest(uint8_t code) { return std::move(PayloadBuilder().U8(code).U32(kServedFileNumber)); }

// One library call, the reply given to it, the exact request bytes it must send and the result it
// must return.
struct RequestCase {
  const char* what;
  std::function<int32_t(FileHandle*)> call;
  Bytes reply;
  Bytes request;
  int32_t result;
};

// All replies are queued up front in case order; since each call sends exactly one request and
// reads one reply, requests[i] must be the request of cases[i].
TEST_F(RemoteTest, EachCallSendsItsRequestAndHandsOnTheReply) {
  // Static so the capture-less lambdas below can use them.
  static char buffer[64];
  static uint8_t keyLength;
  // These fields travel as 32-bit values in this order with the text counted at the end, as the
  // restriction case's expected request shows.
  RMK_RESTRICTION restriction{2, 1, 3, 4, 0, 2, "AB"};
  const std::vector<RequestCase> cases = {
      {"seek", [](FileHandle* h) { return RMK_seek(h, "ab", 2, 1); }, PayloadBuilder().I32(0),
       FileRequest(5).U16(1).U16(2).Counted("ab"), 0},
      {"seek with an empty key", [](FileHandle* h) { return RMK_seek(h, nullptr, -1, 0); }, PayloadBuilder().I32(-1),
       FileRequest(5).U16(0).U16(0xFFFF).U32(0), -1},
      {"getpos", [](FileHandle* h) { return RMK_getpos(h); }, PayloadBuilder().I32(77), FileRequest(12), 77},
      {"setpos", [](FileHandle* h) { return RMK_setpos(h, 5); }, PayloadBuilder().I32(0), FileRequest(13).U32(5), 0},
      {"remove", [](FileHandle* h) { return RMK_remove(h, "k", 1); }, PayloadBuilder().I32(0),
       FileRequest(7).U16(1).Counted("k"), 0},
      {"write", [](FileHandle* h) { return RMK_ExtWrite(h, "rec", 3, "k", 1, 2, 4); }, PayloadBuilder().I32(3),
       FileRequest(35).U32(3).Counted("rec").U16(1).Counted("k").U32(2).U32(4), 3},
      {"direct read", [](FileHandle* h) { return RMK_ExtReadDirect(h, buffer, 16, 1, 0, 9); },
       PayloadBuilder().I32(5).Counted("hello"), FileRequest(63).U32(16).U16(1).U32(0).U32(9), 5},
      {"direct read past the end", [](FileHandle* h) { return RMK_read(h, buffer, 16, 2); },
       PayloadBuilder().I32(-1), FileRequest(63).U32(16).U16(2).U32(0).U32(0), -1},
      {"dictionary", [](FileHandle* h) {
         static char text[4] = {'h', 'e', 'l', 'l'};
         return RMK_dict(h, 3, text, 4);
       },
       PayloadBuilder().I32(2).Counted("dd"), FileRequest(3).U16(3).U16(4).Counted(std::string("hell", 4)), 2},
      {"dictionary add", [](FileHandle* h) { return RMK_dict_add(h, 2, "txt", 3); }, PayloadBuilder().I32(0),
       FileRequest(54).U16(2).U16(3).Counted("txt"), 0},
      {"key", [](FileHandle* h) { return RMK_GetKey(h, buffer, 8, 1); }, PayloadBuilder().I32(3).Counted("key"),
       FileRequest(30).U16(1).U16(8), 3},
      {"key adjust", [](FileHandle* h) {
         static char key[2] = {'k', 'e'};
         return RMK_keyadjust(h, key, 2, 1);
       },
       PayloadBuilder().I32(0),
       FileRequest(53).U16(2).Counted("ke").U16(1), 0},
      {"unlock", [](FileHandle* h) { return RMK_UnlockRecord(h, 0xFFFFFFFF); }, PayloadBuilder().I32(0),
       FileRequest(52).U32(0xFFFFFFFF), 0},
      {"raw read", [](FileHandle* h) { return RMK_RawReadMode(h, 1); }, PayloadBuilder().I32(0),
       FileRequest(51).U8('T'), 0},
      {"restriction", [&](FileHandle* h) { return RMK_PutRestrictInfo(h, 1, &restriction); }, PayloadBuilder().I32(0),
       FileRequest(21).U32(1).U32(2).U32(1).U32(3).U32(4).U32(0).U32(2).Counted("AB"), 0},
      {"single read", [](FileHandle* h) { return RMK_RestrictedRead(h, buffer, 16, 1, buffer + 32, &keyLength, nullptr, 0, 8, 0); },
       PayloadBuilder().I32(4).Counted("abcd").U8(2).Counted("k1").U32(40), FileRequest(33).U32(16).U16(1).U32(0), 4},
      {"read first", [](FileHandle* h) {
         // The seven packet bytes, zeros included, are sent whole as a counted string, which is
         // why the expected string is built with an explicit length.
         const uint8_t packet[] = {0, 0, 0, 1, 0, 0, 'z'};
         return RMK_read_FIRST(h, buffer, 16, 1, nullptr, nullptr, nullptr, "m", 1, packet, 0);
       },
       PayloadBuilder().I32(-4), FileRequest(42).U32(16).U32(7).U16(1).U16(1).Counted("m").Counted(std::string("\0\0\0\1\0\0z", 7)),
       -4},
      {"error number", [](FileHandle* h) { return RMK_geterrno(h); }, PayloadBuilder().I32(26), FileRequest(10), 26},
  };
  ScriptOpen();
  for (const RequestCase& c : cases) server_.Reply(c.reply);
  FileHandle* h = StartAndOpen();
  for (const RequestCase& c : cases) EXPECT_EQ(c.call(h), c.result) << c.what;
  const std::vector<Bytes> requests = RequestsAfterOpen();
  ASSERT_GE(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i], cases[i].request) << cases[i].what;
}

// A positive result copies the record and key out of the reply and sets the key length; the
// no-record result -4 leaves the record buffer as it was.
TEST_F(RemoteTest, RepliesFillTheCallersBuffers) {
  ScriptOpen();
  server_.Reply(PayloadBuilder().I32(4).Counted("abcd").U8(2).Counted("k1").U32(40));  // ReadRecord
  server_.Reply(PayloadBuilder().I32(-4));                                            // ReadRecord, no record
  server_.Reply(PayloadBuilder().I32(3).Counted("key"));                              // GetKey
  FileHandle* h = StartAndOpen();
  char record[8] = {};
  char key[8] = {};
  uint8_t keyLength = 0;
  EXPECT_EQ(RMK_RestrictedRead(h, record, 8, 1, key, &keyLength, nullptr, 0, 8, 0), 4);
  EXPECT_EQ(std::string(record, 4), "abcd");
  EXPECT_EQ(std::string(key, 2), "k1");
  EXPECT_EQ(keyLength, 2);
  std::memcpy(record, "xxxxxxxx", 8);
  EXPECT_EQ(RMK_RestrictedRead(h, record, 8, 2, key, &keyLength, nullptr, 0, 8, 0), -4);
  EXPECT_EQ(std::string(record, 8), "xxxxxxxx");
  EXPECT_EQ(RMK_GetKey(h, key, 8, 0), 3);
  EXPECT_EQ(std::string(key, 3), "key");
}

// The reply claims a 10-byte key for a 4-byte buffer: the call fails with a network error and the
// '#' bytes from offset 4 on must stay untouched.
TEST_F(RemoteTest, KeyLongerThanTheCallersBufferIsNotStored) {
  ScriptOpen();
  server_.Reply(PayloadBuilder().I32(10).Counted("0123456789"));  // GetKey into 4 bytes
  FileHandle* h = StartAndOpen();
  char key[12];
  std::memset(key, '#', sizeof key);
  EXPECT_EQ(RMK_GetKey(h, key, 4, 0), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_NETWORK);
  EXPECT_EQ(std::string(key + 4, 8), std::string(8, '#'));
}

// The file is opened read-only, so the write fails in the client without being sent; the first
// request after the open is ReportError (code 61) carrying RMK_E_READ_ONLY, answered by an empty
// frame.
TEST_F(RemoteTest, ErrorRaisedOnTheFileIsReportedToTheServer) {
  ScriptOpen();
  server_.Reply({});  // ReportError: the empty frame
  server_.Start();
  FileHandle* h = RMK_OpenExt(env_, server_.Name("f").c_str(), nullptr, 0, RMK_OPEN_READONLY, nullptr);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  EXPECT_EQ(RMK_write(h, "r", 1, nullptr, 0), -1);
  EXPECT_EQ(h->errorNumber, RMK_E_READ_ONLY);
  const std::vector<Bytes> requests = RequestsAfterOpen();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0], FileRequest(61).U32(RMK_E_READ_ONLY).bytes());
}

// A read-ahead batch of `count` entries of records "r<i>" at positions 100 + i, keys "k<i>".
Bytes Batch(int first, int count, bool endsWithNoRecord) {
  // Each entry is its record length, its position, the record and a two-byte key; a final entry of
  // -4 with position 0 and no key marks that no record follows.
  PayloadBuilder entries;
  for (int i = first; i < first + count; ++i) {
    const std::string record = "r" + std::to_string(i);
    // i % 10 keeps every key two bytes long, matching the length byte.
    entries.I32(static_cast<int32_t>(record.size())).U32(100 + i).Raw(record).U8(2).Raw("k" + std::to_string(i % 10));
  }
  if (endsWithNoRecord) entries.I32(-4).U32(0).U8(0);
  return PayloadBuilder().I32(static_cast<int32_t>(entries.bytes().size())).Counted(
      std::string(entries.bytes().begin(), entries.bytes().end()));
}

TEST_F(RemoteTest, SequentialReadsAreServedFromBatches) {
  ScriptOpen();
  server_.Reply(Batch(0, 3, false));
  server_.Reply(PayloadBuilder().I32(0));  // GetPosition once the batch has run out
  server_.Reply(Batch(3, 1, true));
  FileHandle* h = StartAndOpen();
  // Three is the batch size the first request asks for, the U32(3) in the expected read-ahead
  // request.
  remote::RemoteOf(h).readAhead.current = 3;
  char record[16];
  char key[8];
  uint8_t keyLength = 0;
  std::vector<std::string> read;
  int32_t status = 0;
  int mode = RMK_READ_CURRENT;
  // The first read asks for the current record and every later one for the next, until a result of
  // zero or less; RMK_getpos is only called after next reads, and 0 stands in the string for the
  // first.
  while ((status = RMK_RestrictedRead(h, record, 16, mode, key, &keyLength, nullptr, 0, 8, 0x0C)) > 0) {
    read.push_back(std::string(record, static_cast<size_t>(status)) + "/" + std::string(key, keyLength) + "/" +
                   std::to_string(mode == RMK_READ_CURRENT ? 0 : RMK_getpos(h)));
    mode = RMK_READ_NEXT;
  }
  EXPECT_EQ(status, -4);
  // The position of a record served from a batch is known without a request, except after the batch's
  // last entry (asked from the server).
  const std::vector<std::string> expected = {"r0/k0/0", "r1/k1/101", "r2/k2/0", "r3/k3/103"};
  // Traced: r1 lies inside the first batch, so its position 101 comes from it; r2 ends that batch,
  // so getpos asks the server and gets the scripted 0; r3 comes from the second batch at 103, and
  // that batch's -4 entry ends the loop.
  EXPECT_EQ(read, expected);
  const std::vector<Bytes> requests = RequestsAfterOpen();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], FileRequest(62).U32(3).U32(16).U8(0).U16(1).U32(0x0C).bytes()) << "no key limit";
  EXPECT_EQ(requests[1][0], 12);  // GetPosition after the first batch ran out
  EXPECT_EQ(requests[2][0], 62);
}

// The batch is cut so maximum times entry size stays within 10 MiB (10485760 bytes): 500 x 40000
// is too big and 10485760 / 40000 = 262.1 gives 262; 200 x 100 fits as asked; an entry alone over
// the bound still gives 1.
TEST(ReadAhead, MaximumBatchStaysWithinTenMebibytes) {
  EXPECT_EQ(remote::BoundedMaximumBatch(500, 40000), 262);
  EXPECT_EQ(remote::BoundedMaximumBatch(200, 100), 200);
  EXPECT_EQ(remote::BoundedMaximumBatch(200, 20u << 20), 1);
}

// With no key the entry bound is the record length plus 16, here 40000, so RMK_MAX_BULK 500 is cut
// to 262 as in the case above.
TEST_F(RemoteTest, MaximumBulkIsBoundedByTheEntrySize) {
  ScopedVariable maximum("RMK_MAX_BULK", "500");
  ServedFile file;
  file.maxKeyLength = 0;
  file.maxRecordLength = 39984;  // entry bound 39984 + 16 = 40000
  ScriptOpen(file);
  FileHandle* h = StartAndOpen();
  EXPECT_EQ(remote::RemoteOf(h).readAhead.maximum, 262);
}

}  // namespace
}  // namespace qln::testing
