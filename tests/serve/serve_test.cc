// qlnio-serve as its clients meet it: the real program on a free port of 127.0.0.1, spoken to in raw
// frames. Set-up, records written and read back over the wire, names that try to leave the root,
// hostile requests, clients that vanish in a transaction, a stop signal in a transaction, and
// descriptors across many connections.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "remote/protocol.h"
#include "support/keyed_builder.h"
#include "support/keyed_designs.h"
#include "support/run_tool.h"
#include "support/serve_client.h"
#include "support/system.h"

namespace {

namespace fs = std::filesystem;
namespace remote = qln::remote;
using qln::testing::RawClient;
using qln::testing::ServeProcess;

// SetUp builds this file in root_ with three records, and every test here opens it through the
// server.
constexpr char kFile[] = "customers.dat";

// Waits, in a bounded loop, until `done` holds; false when it never did.
bool Eventually(const std::function<bool()>& done) {
  // 400 tries 25 ms apart give the condition about ten seconds, and the check after the loop still
  // counts a late success.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    qln::platform::SleepMilliseconds(25);
  }
  return done();
}

// A frame around `payload` as it is (N = L).
std::string Frame(const std::string& payload) {
  // The 8-byte header holds the payload length big-endian twice, in bytes 0 to 3 and 4 to 7; a
  // 1-byte payload gives 00 00 00 01 00 00 00 01 and then the byte.
  std::string frame(8, '\0');
  for (int i = 0; i < 4; ++i) {
    frame[static_cast<size_t>(i)] = static_cast<char>(payload.size() >> (24 - 8 * i));
    frame[static_cast<size_t>(4 + i)] = frame[static_cast<size_t>(i)];
  }
  return frame + payload;
}

// Four bytes, most significant first: 5 gives 00 00 00 05. Used to splice counts and file numbers
// into hand-made frames.
std::string BE32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// A connection set up, with the file open as file number *file.
void Connect(RawClient& client, int32_t* file) {
  ASSERT_TRUE(client.Connected());
  // SetUp gives an empty string when the set-up succeeded, and the open must then yield a positive
  // file number.
  ASSERT_EQ(client.SetUp(), "");
  *file = client.Open(kFile);
  ASSERT_GT(*file, 0);
}

// Writes `record` (no external key, insert or replace): the status.
int32_t Write(RawClient& client, int32_t file, const std::string& record) {
  // The fields in order are the file number, the record length, the counted record, a 16-bit 0,
  // RMK_WRITE_ANY and a 32-bit 0; -100 marks a failed exchange and fails every caller's check of a
  // result of at least 0.
  auto& out = client.Begin(remote::kWriteRecord);
  out.PutU32(static_cast<uint32_t>(file));
  out.PutU32(static_cast<uint32_t>(record.size()));
  out.PutCounted(record.data(), static_cast<uint32_t>(record.size()));
  out.PutI16(0);
  out.PutI32(RMK_WRITE_ANY);
  out.PutI32(0);
  return client.Exchange() ? client.buffer().TakeI32() : -100;
}

int32_t Seek(RawClient& client, int32_t file, const std::string& key) {
  auto& out = client.Begin(remote::kSeekKey);
  out.PutU32(static_cast<uint32_t>(file));
  // Key number 1, then the key length with -1 for an empty key, then the counted key.
  out.PutU16(1);
  out.PutI16(key.empty() ? -1 : static_cast<int16_t>(key.size()));
  out.PutCounted(key.data(), static_cast<uint32_t>(key.size()));
  return client.Exchange() ? client.buffer().TakeI32() : -100;
}

// A connection set up, with the file open, in a transaction that wrote `record`.
void WriteInTransaction(RawClient& client, const std::string& record) {
  // The transaction is left open, and each caller decides how the connection ends.
  int32_t file = 0;
  Connect(client, &file);
  ASSERT_EQ(client.ChannelRequest(remote::kBeginTransaction), 0);
  ASSERT_GE(Write(client, file, record), 0);
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QLN_SKIP_ON_WINDOWS("the tests stop the server with SIGTERM and count its descriptors in /proc");
    root_ = dir_.path() + "/root";
    fs::create_directory(root_);
    qln::tools::KeyedFileDesign design = qln::testing::FieldKeyDesign(2000, {{5}});
    design.blockSizeCode = 3;  // 4 KiB blocks hold a record of 2000 bytes
    const std::string problem =
        qln::testing::BuildKeyedFile(root_ + "/" + kFile, design,
                                     {{"", "C0001|alpha"}, {"", "C0002|beta"}, {"", "C0003|gamma"}});
    ASSERT_EQ(problem, "");
  }

  // Whether the file holds a record with primary key `key`, read through the library here.
  bool HoldsKey(const std::string& key) {
    // Opens the file directly, not through the server, read-only in a fresh environment, so the
    // check does not depend on the connection under test.
    Environment* env = RMK_AllocEnv();
    int32_t error = 0;
    FileHandle* h = RMK_OpenExt(env, (root_ + "/" + kFile).c_str(), nullptr, 0, RMK_OPEN_READONLY, &error);
    EXPECT_NE(h, RMK_BAD_HANDLE) << "error " << error;
    const bool found = h != RMK_BAD_HANDLE && RMK_seek(h, key.data(), static_cast<int32_t>(key.size()), 1) == 0;
    RMK_DeAllocEnv(env);
    return found;
  }

  void ReadAndWriteOverOneConnection(ServeProcess& server, uint8_t flags, const std::string& longRecord);

  void ExpectFileChecks() {
    const qln::testing::ToolRun run = qln::testing::RunTool("check " + root_ + "/" + kFile);
    EXPECT_EQ(run.status, 0) << run.out;
  }

  qln::testing::TempDir dir_;
  std::string root_;
};

TEST_F(ServeTest, AnswersTheSetUpSequenceWithAndWithoutCompression) {
  ServeProcess server(root_);
  ASSERT_TRUE(server.Started());
  // One connection per flag value, uncompressed and with zlib asked for in the handshake; a
  // non-zero channel shows that set-up finished.
  for (const uint8_t flags : {uint8_t{0}, remote::kHandshakeZlibFlag}) {
    RawClient client(server.port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.SetUp(flags), "") << "flags " << int{flags};
    EXPECT_NE(client.channel(), 0u);
  }
}

// Run with and without zlib agreed: the long record makes requests and replies long enough to be coded.
TEST_F(ServeTest, WritesAndReadsRecordsOverTheWire) {
  ServeProcess server(root_);
  ASSERT_TRUE(server.Started());
  const std::string longRecord = "C0005|" + std::string(1500, 'x');
  for (const uint8_t flags : {uint8_t{0}, remote::kHandshakeZlibFlag}) {
    SCOPED_TRACE(int{flags});
    ReadAndWriteOverOneConnection(server, flags, longRecord);
    // An ASSERT inside the helper only returns from the helper, so a fatal failure there is caught
    // here before the second round.
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(HoldsKey("C0004"));
  ExpectFileChecks();
}

// Both rounds write C0004 and the long C0005 with RMK_WRITE_ANY, so the second round replaces
// rather than adds, and each batch still sees five records.
void ServeTest::ReadAndWriteOverOneConnection(ServeProcess& server, uint8_t flags, const std::string& longRecord) {
  RawClient client(server.port());
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(client.SetUp(flags), "");
  const int32_t file = client.Open(kFile);
  ASSERT_GT(file, 0);
  auto& in = client.buffer();

  EXPECT_GE(Write(client, file, "C0004|delta"), 0);
  EXPECT_GE(Write(client, file, longRecord), 0);

  // A batch from before the first record: every record in key order, then the entry that ends it.
  ASSERT_EQ(Seek(client, file, ""), -1) << "an empty key equals no key";
  auto& batch = client.Begin(remote::kReadBatch);
  batch.PutU32(static_cast<uint32_t>(file));
  batch.PutU32(10);   // records wanted
  batch.PutU32(2000);  // record buffer
  batch.PutU8(5);     // a key limit that the last record reaches
  batch.PutCounted("C0005", 5);
  batch.PutU16(RMK_READ_NEXT);
  batch.PutU32(0);
  ASSERT_TRUE(client.Exchange());
  // The reply is a 32-bit length and then the entries as one counted block, and the two lengths
  // must agree.
  const uint32_t batchLength = in.TakeU32();
  uint32_t counted = 0;
  const uint8_t* entries = in.TakeCounted(&counted);
  ASSERT_FALSE(in.Failed());
  ASSERT_EQ(counted, batchLength);
  std::vector<std::string> records;
  std::vector<std::string> keys;
  int32_t lastStatus = 0;
  // Each entry is a 4-byte big-endian status, then, when the status is a non-negative length, the
  // record at kBatchEntryRecordOffset, a one-byte key length and the key; C0002|beta with key
  // C0002 takes kBatchEntryFixedSize + 10 + 5 bytes.
  for (uint32_t at = 0; at + remote::kBatchEntryFixedSize <= counted;) {
    lastStatus = static_cast<int32_t>(qln::GetBE32(entries + at));
    // A negative status carries no record and must be the last entry.
    if (lastStatus < 0) {
      EXPECT_EQ(at + remote::kBatchEntryFixedSize, counted) << "the entry with status -4 ends the batch";
      break;
    }
    const uint8_t* record = entries + at + remote::kBatchEntryRecordOffset;
    records.emplace_back(reinterpret_cast<const char*>(record), static_cast<size_t>(lastStatus));
    const uint8_t keyLength = record[lastStatus];
    keys.emplace_back(reinterpret_cast<const char*>(record + lastStatus + 1), keyLength);
    at += remote::kBatchEntryFixedSize + static_cast<uint32_t>(lastStatus) + keyLength;
  }
  EXPECT_EQ(lastStatus, remote::kStatusNoRecord);
  EXPECT_EQ(records, (std::vector<std::string>{"C0001|alpha", "C0002|beta", "C0003|gamma", "C0004|delta", longRecord}));
  EXPECT_EQ(keys, (std::vector<std::string>{"C0001", "C0002", "C0003", "C0004", "C0005"}));

  // An exact seek, then the current record with its key and position.
  ASSERT_EQ(Seek(client, file, "C0002"), 0);
  // Reads the current record into a 100-byte buffer. The reply is its length, the counted record,
  // the key with a one-byte length, and a 32-bit value that is dropped here.
  auto& read = client.Begin(remote::kReadRecord);
  read.PutU32(static_cast<uint32_t>(file));
  read.PutU32(100);
  read.PutU16(RMK_READ_CURRENT);
  read.PutU32(0);
  ASSERT_TRUE(client.Exchange());
  const int32_t length = in.TakeI32();
  ASSERT_EQ(length, 10);
  uint32_t recordLength = 0;
  const uint8_t* record = in.TakeCounted(&recordLength);
  uint8_t keyLength = 0;
  const uint8_t* key = in.TakeShortKey(&keyLength);
  in.TakeU32();
  ASSERT_FALSE(in.Failed());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record), recordLength), "C0002|beta");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), keyLength), "C0002");

  // A failed seek, and the error the server keeps for it.
  EXPECT_EQ(Seek(client, file, "C0009"), -1);
  // kGetError takes the file number and gives back the error of the seek that failed just before.
  client.Begin(remote::kGetError).PutU32(static_cast<uint32_t>(file));
  ASSERT_TRUE(client.Exchange());
  EXPECT_EQ(in.TakeI32(), RMK_E_INVALID_KEY);

  // The whole file as cache entries, in key order.
  client.Begin(remote::kLoadFile).PutU32(static_cast<uint32_t>(file));
  in.PutU32(1);
  ASSERT_TRUE(client.Exchange());
  // The reply holds the largest entry size, the entries counted, and a 32-bit value that must
  // equal that count.
  const uint32_t largest = in.TakeU32();
  const uint8_t* cache = in.TakeCounted(&counted);
  EXPECT_EQ(in.TakeU32(), counted);
  ASSERT_FALSE(in.Failed());
  uint32_t entryCount = 0;
  for (uint32_t at = 0; at < counted; ++entryCount) {
    // An entry is kCacheEntryFixedSize, plus the one-byte length at its start, plus the big-endian
    // 16-bit length that follows those bytes; none may exceed the announced largest.
    const uint32_t entry = remote::kCacheEntryFixedSize + cache[at] + qln::GetBE16(cache + at + 1 + cache[at]);
    EXPECT_LE(entry, largest);
    at += entry;
  }
  // One cache entry per record: the three from SetUp plus C0004 and C0005.
  EXPECT_EQ(entryCount, 5u);

  // File numbers name this connection's open files only.
  EXPECT_EQ(client.Position(file + 100), remote::kStatusFailed);
  client.Begin(remote::kCloseFile).PutU32(static_cast<uint32_t>(file));
  ASSERT_TRUE(client.Exchange());
  EXPECT_EQ(in.TakeI32(), 0);
  EXPECT_EQ(client.Position(file), remote::kStatusFailed) << "a closed file's number is unknown";
}

TEST_F(ServeTest, RefusesNamesThatLeaveTheRoot) {
  // outside.dat sits beside root_, not in it, and link.dat inside root_ points at it, so a name
  // that follows the link would leave the root.
  dir_.Write("outside.dat", "secret");
  ASSERT_TRUE(qln::testing::MakeSymbolicLink(dir_.path() + "/outside.dat", root_ + "/link.dat"));
  fs::create_directory(root_ + "/sub");
  ServeProcess server(root_);
  ASSERT_TRUE(server.Started());
  RawClient client(server.port());
  ASSERT_EQ(client.SetUp(), "");

  struct Case {
    std::string name;
    uint32_t error;
  };
  // Every name that climbs with .., in either slash style, is refused, even sub/../customers.dat,
  // which ends inside the root. So are absolute and drive-prefixed names, the link, a remote-form
  // name, the view@ form and the empty name. Only missing.dat, a plain name inside the root, gets
  // RMK_E_NO_SUCH_FILE.
  const std::vector<Case> cases{
      {"../outside.dat", RMK_E_CANT_OPEN},
      {"sub/../../outside.dat", RMK_E_CANT_OPEN},
      {"sub\\..\\..\\outside.dat", RMK_E_CANT_OPEN},
      {"..", RMK_E_CANT_OPEN},
      {std::string("sub/../") + kFile, RMK_E_CANT_OPEN},
      {dir_.path() + "/outside.dat", RMK_E_CANT_OPEN},
      {"C:outside.dat", RMK_E_CANT_OPEN},
      {"link.dat", RMK_E_CANT_OPEN},
      {"[rmt:127.0.0.1;" + std::to_string(server.port()) + "]customers.dat", RMK_E_CANT_OPEN},
      {"view@customers.dat", RMK_E_CANT_OPEN},
      {"", RMK_E_CANT_OPEN},
      {"missing.dat", RMK_E_NO_SUCH_FILE},
  };
  for (const Case& c : cases) {
    uint32_t error = 0;
    EXPECT_EQ(client.Open(c.name, &error), remote::kStatusFailed) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_GT(client.Open(kFile), 0);
  // A leading ./ stays inside the root and opens.
  EXPECT_GT(client.Open(std::string("./") + kFile), 0);
}

// The good connection opens first and must keep answering Position with 0 after each hostile
// connection is closed.
TEST_F(ServeTest, HostileRequestsCloseOnlyTheirConnection) {
  ServeProcess server(root_);
  ASSERT_TRUE(server.Started());
  RawClient good(server.port());
  int32_t file = 0;
  Connect(good, &file);

  // Each case's bytes, given the file number the hostile connection opened.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& file)> bytes;
  };
  // These begin a seek request as Seek lays it out: the code, then, after the file number, key
  // number 1 and key length 5; the 32-bit key count follows them.
  const std::string seekKey5 = std::string(1, remote::kSeekKey);
  const std::string keyNumber1Length5("\x00\x01\x00\x05", 4);
  const std::vector<Case> cases{
      {"L above the limit",
       [](const std::string&) {
         // One byte past kServerMaxRequestPayload in both header fields, with no payload sent.
         return BE32(remote::kServerMaxRequestPayload + 1) + BE32(remote::kServerMaxRequestPayload + 1);
       }},
      {"unknown code", [](const std::string&) { return Frame(std::string(1, '\xC8')); }},
      {"empty request", [](const std::string&) { return Frame(""); }},
      {"N above L", [](const std::string&) { return BE32(12) + BE32(5) + std::string(12, '\x0C'); }},
      {"truncated OpenFile",
       [](const std::string&) { return Frame(std::string(1, remote::kOpenFile) + BE32(1) + BE32(20) + "abc"); }},
      {"truncated file number",
       [](const std::string&) { return Frame(std::string(1, remote::kGetPosition) + std::string("\x00\x01", 2)); }},
      {"key count past the frame",
       [&](const std::string& file) { return Frame(seekKey5 + file + keyNumber1Length5 + BE32(1000)); }},
      {"key count against its key length",
       [&](const std::string& file) { return Frame(seekKey5 + file + keyNumber1Length5 + BE32(2) + "C0"); }},
      {"record count against its length",
       [](const std::string& file) {
         // The record is declared as 50 bytes but counted as 3.
         return Frame(std::string(1, remote::kWriteRecord) + file + BE32(50) + BE32(3) + "abc" +
                      std::string("\x00\x00", 2) + BE32(3) + BE32(0));
       }},
  };
  for (const Case& c : cases) {
    RawClient bad(server.port());
    int32_t badFile = 0;
    Connect(bad, &badFile);
    // The file number goes in big-endian, so it lands where the request expects it.
    ASSERT_TRUE(bad.SendBytes(c.bytes(BE32(static_cast<uint32_t>(badFile))))) << c.what;
    EXPECT_TRUE(bad.ClosedByServer()) << c.what;
    EXPECT_EQ(good.Position(file), 0) << "after " << c.what;
  }
}

TEST_F(ServeTest, RefusesConnectionsBeyondTheLimit) {
  // With --max-clients 1, a second connection connects but is then closed by the server, while the
  // first keeps working.
  ServeProcess server(root_, {"--max-clients", "1"});
  ASSERT_TRUE(server.Started());
  RawClient first(server.port());
  int32_t file = 0;
  Connect(first, &file);
  RawClient second(server.port());
  ASSERT_TRUE(second.Connected());
  EXPECT_TRUE(second.ClosedByServer());
  EXPECT_EQ(first.Position(file), 0);
}

// A client that begins a transaction, writes a record and waits to be killed.
QLN_CHILD_MAIN(ServeTransactionClient) {
  // The port comes from the parent. Failures inside WriteInTransaction only show through
  // HasFailure, so they become exit code 1.
  RawClient client(static_cast<uint16_t>(std::stoi(arguments.at(0))));
  WriteInTransaction(client, "C0100|gone");
  if (::testing::Test::HasFailure()) return 1;
  // This is told only after the write, so the parent kills the child while the transaction holds
  // C0100; the long sleep means only the kill ends it.
  qln::testing::TellParent("written");
  qln::platform::SleepMilliseconds(60000);
  return 0;
}

TEST_F(ServeTest, RollsBackTheTransactionOfAClientThatGoesAway) {
  enum class Way { kDropsTheSocket, kIsKilled, kFallsSilent };
  for (const Way way : {Way::kDropsTheSocket, Way::kIsKilled, Way::kFallsSilent}) {
    SCOPED_TRACE(static_cast<int>(way));
    // An idle timeout of 1 is set only for the silent case, where the server must end the
    // connection itself; the other cases use 0.
    ServeProcess server(root_, {"--idle-timeout", way == Way::kFallsSilent ? "1" : "0"});
    ASSERT_TRUE(server.Started());
    // Counted before any connection, this is the baseline that every way of leaving must return
    // to.
    const int idleDescriptors = qln::testing::OpenDescriptorCountOf(server.ProcessId());
    ASSERT_GT(idleDescriptors, 0);
    {
      // A write outside any transaction, on a connection that ends with this block; C0050 must
      // survive the rollback of the other connection.
      RawClient committed(server.port());
      int32_t file = 0;
      Connect(committed, &file);
      ASSERT_GE(Write(committed, file, "C0050|kept"), 0);
    }
    if (way == Way::kIsKilled) {
      qln::testing::ChildProcess client("ServeTransactionClient", {std::to_string(server.port())});
      ASSERT_EQ(client.Listen(), "written");
      client.Kill();
      client.Wait();
    } else {
      // In the kDropsTheSocket case, the client is let go at the end of this block with its
      // transaction still open.
      RawClient client(server.port());
      WriteInTransaction(client, "C0100|gone");
      ASSERT_FALSE(HasFatalFailure());
      if (way == Way::kFallsSilent) {
        // The client sends nothing more, so only the idle timeout can close it.
        EXPECT_TRUE(client.ClosedByServer());
      }
    }
    // Once the connection is over, the server holds no descriptor for it or its files.
    EXPECT_TRUE(Eventually([&] { return qln::testing::OpenDescriptorCountOf(server.ProcessId()) == idleDescriptors; }));
    // Stop, then wait up to 30 for exit code 0 before the file is read directly, so HoldsKey sees
    // what the server left.
    server.child().Stop();
    EXPECT_EQ(server.child().WaitAtMost(30).code, 0);
    ExpectFileChecks();
    EXPECT_TRUE(HoldsKey("C0050"));
    EXPECT_FALSE(HoldsKey("C0100"));
  }
}

TEST_F(ServeTest, StopSignalRollsBackOpenTransactionsAndExitsCleanly) {
  ServeProcess server(root_);
  ASSERT_TRUE(server.Started());
  RawClient client(server.port());
  // The transaction stays open when the stop arrives. The server must end the connection, exit
  // with 0 and leave C0100 out, while C0001 stays.
  WriteInTransaction(client, "C0100|gone");
  ASSERT_FALSE(HasFatalFailure());

  server.child().Stop();
  const qln::testing::ChildEnd end = server.child().WaitAtMost(30);
  EXPECT_TRUE(end.exited) << end.Describe();
  EXPECT_EQ(end.code, 0);
  EXPECT_TRUE(client.ClosedByServer());
  ExpectFileChecks();
  EXPECT_FALSE(HoldsKey("C0100"));
  EXPECT_TRUE(HoldsKey("C0001"));
}

TEST_F(ServeTest, ConnectionsComingAndGoingLeaveNoDescriptorsBehind) {
  ServeProcess server(root_);
  ASSERT_TRUE(server.Started());
  const int idleDescriptors = qln::testing::OpenDescriptorCountOf(server.ProcessId());
  ASSERT_GT(idleDescriptors, 0);
  // 60 connections each set up and open the file, every second one also seeks, and each ends with
  // its iteration.
  for (int i = 0; i < 60; ++i) {
    RawClient client(server.port());
    int32_t file = 0;
    Connect(client, &file);
    if (i % 2 == 0) {
      ASSERT_EQ(Seek(client, file, "C0001"), 0);
    }
  }
  int last = -1;
  EXPECT_TRUE(Eventually([&] {
    last = qln::testing::OpenDescriptorCountOf(server.ProcessId());
    return last == idleDescriptors;
  })) << last << " descriptors, " << idleDescriptors << " before the connections";
}

}  // namespace
