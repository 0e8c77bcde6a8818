// The connection: its set-up conversation byte for byte, the server address, and what a broken or
// hostile server does to the calls (error 43, never a crash, a hang or a read past the reply).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "remote/connection.h"
#include "support/child_process.h"
#include "support/remote_fixture.h"

namespace qln::testing {
namespace {

// Builds the request expected for environment setting `number`: code 37, channel 7 (the number the
// OpenChannel reply hands out), the setting number and the value the environment now holds.
// Settings from RM_ENV_DATA_PATH up keep a pointer to their text in the 64-bit value, so it is
// cast back and sent as a string; lower ones go out as 32-bit integers.
Bytes SettingRequest(Environment* env, int32_t number) {
  PayloadBuilder request;
  request.U8(37).U32(7).U32(static_cast<uint32_t>(number));
  const int64_t value = RMGetEnvMode(env, number);
  if (number >= RM_ENV_DATA_PATH) return request.String(reinterpret_cast<const char*>(static_cast<intptr_t>(value)));
  return request.U32(static_cast<uint32_t>(value));
}

// The server's recorded requests must equal this list exactly and in order, so any added, dropped
// or reordered request fails the test.
TEST_F(RemoteTest, SetUpOpenAndTearDownSendTheDesignedRequests) {
  ScriptOpen();
  server_.Reply(PayloadBuilder().I32(0));  // CloseFile
  server_.Start();
  const std::string password = "secret";
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env_, server_.Name("data/f.dat").c_str(), password.c_str(), 6, 0x0208, &error);
  ASSERT_NE(h, RMK_BAD_HANDLE) << error;
  // After set-up the environment holds what the conversation produced: the data path, a text
  // setting, the server's port and the version 8000000 from the set-up replies.
  EXPECT_STREQ(reinterpret_cast<const char*>(RMGetEnvMode(env_, RM_ENV_DATA_PATH)), "/data");
  EXPECT_STREQ(reinterpret_cast<const char*>(RMGetEnvMode(env_, RM_ENV_TEXT24)), "t24");
  EXPECT_EQ(RMGetEnvMode(env_, RM_ENV_SERVER_PORT), server_.port());
  EXPECT_EQ(RMGetEnvMode(env_, RM_ENV_SERVER_VERSION), 8000000);
  EXPECT_EQ(RMK_close(h), 0);
  std::vector<Bytes> expected = {
      PayloadBuilder().U8(69).U8(0).U32(1000000).U32(1024),  // Handshake
      PayloadBuilder().U8(38),                                 // OpenChannel
      PayloadBuilder().U8(65).U32(0).U32(100),                 // GetEnvMode 100 before the channel is kept
      PayloadBuilder().U8(65).U32(7).U32(10),                  // GetEnvMode 10
      PayloadBuilder().U8(70).U32(7).String(""),               // Identify with text 25
  };
  // Settings 1 to 8 follow the identification, one request each in number order, built from the
  // environment's current values.
  for (int32_t number = 1; number <= 8; ++number) expected.push_back(SettingRequest(env_, number));
  expected.push_back(PayloadBuilder().U8(40).U32(7).String("data/f.dat").U32(6).String("secret").U16(0x0208).U32(0));
  expected.push_back(PayloadBuilder().U8(2).U32(kServedFileNumber));  // CloseFile
  // The channel is closed only when the environment is freed, so RMK_DeAllocEnv must run before
  // Finish collects the requests.
  expected.push_back(PayloadBuilder().U8(39).U32(7));                  // CloseChannel at the environment's end
  RMK_DeAllocEnv(env_);
  // Cleared because the environment has just been freed.
  env_ = nullptr;
  EXPECT_EQ(server_.Finish(), expected);
}

// Each setting changed on a connected environment costs one request, answered by one of the three
// zero replies; RM_ENV_SETTING20 sends nothing, so the list goes straight on to the tear-down's
// close requests.
TEST_F(RemoteTest, SettingsChangedWhileConnectedAreSent) {
  ScriptOpen();
  server_.Reply(PayloadBuilder().I32(0));
  server_.Reply(PayloadBuilder().I32(0));
  server_.Reply(PayloadBuilder().I32(0));
  StartAndOpen();
  EXPECT_EQ(RMSetEnvMode(env_, RM_ENV_SETTING5, 12), 0);
  EXPECT_EQ(RMSetEnvMode(env_, RM_ENV_USER_CODE, reinterpret_cast<intptr_t>("ann")), 0);
  // A zero value for a string setting goes out as an empty string.
  EXPECT_EQ(RMSetEnvMode(env_, RM_ENV_SERVER_NAME, 0), 0);
  EXPECT_EQ(RMSetEnvMode(env_, RM_ENV_SETTING20, 1), 0);  // never sent
  const std::vector<Bytes> expected = {
      PayloadBuilder().U8(37).U32(7).U32(5).U32(12),
      PayloadBuilder().U8(37).U32(7).U32(17).String("ann"),
      PayloadBuilder().U8(37).U32(7).U32(12).String(""),
      PayloadBuilder().U8(2).U32(kServedFileNumber),
      PayloadBuilder().U8(39).U32(7),
  };
  EXPECT_EQ(RequestsAfterOpen(), expected);
}

// Giving `tagged` the connection's socketTag ties it to that connection, so freeing env_ frees it
// too: the count falls from three environments to one, and only `other` is still found by its id.
TEST_F(RemoteTest, TearDownFreesTheEnvironmentsTaggedWithItsSocket) {
  ScriptOpen();
  StartAndOpen();
  Environment* tagged = RMK_AllocEnv();
  Environment* other = RMK_AllocEnv();
  tagged->connectionTag = env_->server->socketTag;
  ASSERT_NE(tagged->connectionTag, 0u);
  EXPECT_EQ(GetNumConnections(), 3);
  RMK_DeAllocEnv(env_);
  env_ = nullptr;
  EXPECT_EQ(GetNumConnections(), 1);
  EXPECT_EQ(GetLocalEnvironmentById(other->envId), other);
  RMK_DeAllocEnv(other);
}

// Addresses read host;port]rest: a 255-byte host is accepted and a 256-byte one refused, port
// 12345 accepted and 123456 refused, the ']' must come after the port, and the rest may be empty.
TEST(ServerAddress, IsParsedOrRefusedWithoutReadingPastTheName) {
  struct Case {
    std::string text;
    bool parsed;
    std::string host;
    int32_t port;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3;5000]DATA/CUST", true, "10.1.2.3", 5000, "DATA/CUST"},
      {std::string(255, 'h') + ";1]x", true, std::string(255, 'h'), 1, "x"},
      {std::string(256, 'h') + ";1]x", false, "", 0, ""},
      {"host;123456]x", false, "", 0, ""},
      {"host;12345]", true, "host", 12345, ""},
      {"host;12", false, "", 0, ""},
      {"host]12;", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    remote::ServerAddress address;
    ASSERT_EQ(remote::ParseServerAddress(c.text.c_str(), &address), c.parsed) << c.text;
    // A refused parse leaves nothing to compare.
    if (!c.parsed) continue;
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(std::string(address.rest), c.rest);
  }
}

// Each case gives the set-up replies in conversation order up to the step that fails: handshake
// flags, channel number, server class in the upper 16 bits, version, identification. 7999999 is
// one below the 8000000 accepted elsewhere and is refused as too old.
TEST_F(RemoteTest, SetUpFailuresGiveTheirNumbers) {
  struct Case {
    const char* what;
    std::vector<Bytes> replies;
    int32_t error;
  };
  const Bytes zero = PayloadBuilder().I32(0);
  const std::vector<Case> cases = {
      {"unknown handshake flags", {PayloadBuilder().U8(1)}, RMK_E_NETWORK},
      {"channel refused", {PayloadBuilder().U8(0), PayloadBuilder().I32(-1)}, RMK_E_NETWORK},
      {"server class 3", {PayloadBuilder().U8(0), PayloadBuilder().I32(7), PayloadBuilder().I32(3 << 16)}, RMK_E_VERSION},
      {"old server", {PayloadBuilder().U8(0), PayloadBuilder().I32(7), zero, PayloadBuilder().I32(7999999)}, RMK_E_VERSION},
      {"identification refused",
       {PayloadBuilder().U8(0), PayloadBuilder().I32(7), zero, PayloadBuilder().I32(8000000), zero},
       remote::kIdentifyRefused},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    for (const Bytes& reply : c.replies) server.Reply(reply);
    server.Start();
    Environment* env = RMK_AllocEnv();
    int32_t error = 0;
    EXPECT_EQ(RMK_OpenExt(env, server.Name("f").c_str(), nullptr, 0, 0, &error), RMK_BAD_HANDLE) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    RMK_DeAllocEnv(env);
    server.Finish();
  }
}

// The hostile replies to a direct read, and what the read must leave alone.
TEST_F(RemoteTest, HostileRepliesFailWithNetworkErrorAndBreakTheConnection) {
  struct Case {
    const char* what;
    Bytes raw;
    bool close;
  };
  const Bytes record = PlainFrame(PayloadBuilder().I32(5).Counted("abcde"));
  // Each raw frame starts with the sent length N and the plain length L as big-endian 32-bit
  // values; `close` has the server shut the connection after the bytes, so a frame missing bytes
  // ends the read instead of leaving it waiting.
  const std::vector<Case> cases = {
      {"frame cut short", Bytes{0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}, true},
      {"N and L huge", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"N above L", Bytes{0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5, 6}, false},
      {"N below L: a level the thresholds do not give",
       Bytes{0, 0, 0, 5, 0, 0, 0, 9, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"counted length past the frame", PlainFrame(PayloadBuilder().I32(5).U32(1000).Raw("abcde")), false},
      {"record longer than the buffer", PlainFrame(PayloadBuilder().I32(5).Counted(std::string(40, 'r'))), false},
      {"empty frame", PlainFrame({}), false},
      {"closed mid-reply", Bytes(record.begin(), record.begin() + 12), true},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.ScriptSetUp();
    server.Reply(OpenReply({}));
    if (c.close) {
      server.ReplyRawAndClose(c.raw);
    } else {
      server.ReplyRaw(c.raw);
    }
    server.Start();
    Environment* env = RMK_AllocEnv();
    FileHandle* h = RMK_OpenExt(env, server.Name("f").c_str(), nullptr, 0, 0, nullptr);
    ASSERT_NE(h, RMK_BAD_HANDLE) << c.what;
    char buffer[24];
    // The buffer is eight bytes longer than the 16 the read may fill, and the '#' filler must
    // survive there, showing nothing was written past the requested length.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(RMK_read(h, buffer, 16, RMK_READ_NEXT), -1) << c.what;
    EXPECT_EQ(RMK_geterrno(h), RMK_E_NETWORK) << c.what;
    EXPECT_EQ(std::string(buffer + 16, 8), std::string(8, '#')) << c.what;
    // The connection is broken for good: the next call fails at once, without a request.
    EXPECT_EQ(RMK_getpos(h), -1) << c.what;
    EXPECT_EQ(RMK_geterrno(h), RMK_E_NETWORK) << c.what;
    RMK_DeAllocEnv(env);
    // Only the open and the read follow the set-up requests: neither the getpos nor the tear-down
    // sends anything on the broken connection.
    EXPECT_EQ(server.Finish().size(), kSetUpRequests + 2) << c.what;
  }
}

// Runs in a child process so a hang or a SIGPIPE ends only the child; each nonzero return names
// the step that went wrong, and 0 means every call failed with a network error.
QLN_CHILD_MAIN(ReadFromSilentServer) {
  LimitThisProcess(30);
  ScopedVariable threshold("RMK_TCP_MTU", "1000000");
  ScopedVariable timeout("QLN_NET_TIMEOUT", "200");
  ScriptedServer server;
  server.ScriptSetUp();
  server.Reply(OpenReply({}));
  if (arguments.at(0) == "silent") {
    server.Silent();
  } else {
    server.ReplyRawAndClose({});
  }
  server.Start();
  Environment* env = RMK_AllocEnv();
  FileHandle* h = RMK_OpenExt(env, server.Name("f").c_str(), nullptr, 0, 0, nullptr);
  if (h == RMK_BAD_HANDLE) return 2;
  char buffer[16];
  int status = 0;
  if (arguments.at(0) == "silent") {
    if (RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT) != -1) status = 3;
  } else {
    // The server has gone: the reply to the first request never comes, and the next request is sent on a
    // connection the peer closed, which must not raise SIGPIPE.
    RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT);
    for (int attempt = 0; attempt < 2 && status == 0; ++attempt) {
      // The broken flag is cleared before each write so the request really goes onto the socket
      // the peer closed; a first send after the close can still be accepted by the local stack, so
      // a second attempt is needed to meet the closed connection.
      h->env->server->broken = false;
      if (RMK_ExtWrite(h, "abc", 3, nullptr, 0, RMK_WRITE_ANY, 0) != -1) status = 4;
    }
  }
  if (status == 0 && RMK_geterrno(h) != RMK_E_NETWORK) status = 5;
  RMK_DeAllocEnv(env);
  server.Finish();
  return status;
}

// Each mode runs in its own child, which must exit normally with status 0 within the wait; a hang,
// a signal or a failed step shows in end.Describe().
TEST(RemoteConnection, SilentOrVanishedServerGivesNetworkErrorWithoutHangOrSignal) {
  for (const char* mode : {"silent", "closed"}) {
    ChildProcess child("ReadFromSilentServer", {mode});
    ASSERT_TRUE(child.Started());
    const ChildEnd end = child.WaitAtMost(60);
    EXPECT_TRUE(end.exited && end.code == 0) << mode << ": " << end.Describe();
  }
}

}  // namespace
}  // namespace qln::testing
