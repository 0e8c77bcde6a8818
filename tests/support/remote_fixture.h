// The set-up the remote client's tests share: a scripted fake server, an environment that connects to
// it, and a remote file opened through it. Frames stay plain (RMK_TCP_MTU high) so the fake server
// reads the requests as sent, and a reply is awaited for 2 s at most.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records.h"
#include "qlnio.h"
#include "support/file_test.h"
#include "support/scripted_server.h"

namespace qln::testing {

constexpr int32_t kServedFileNumber = 9;
constexpr size_t kSetUpRequests = 13;  // handshake, channel, two settings asked, identify, settings 1 to 8

struct ServedFile {
  int32_t records = 5;
  int32_t maxKeyLength = 10;
  int32_t maxRecordLength = 100;
  uint32_t fileFlags = 0;
};

// The OpenFile reply for `file`.
Bytes OpenReply(const ServedFile& file);

class RemoteTest : public EnvironmentTest {
 protected:
  // Scripts the set-up and the open of `file`; the test adds the replies of its calls after it.
  void ScriptOpen(const ServedFile& file = {});
  // Starts the server and opens "data/f.dat" through it with `flags`; a failed open fails the test.
  FileHandle* StartAndOpen(uint16_t flags = 0);
  // Frees the environment (its tear-down closes the connection) and gives the requests that followed
  // the set-up and the open.
  std::vector<Bytes> RequestsAfterOpen();

  ScopedVariable threshold_{"RMK_TCP_MTU", "1000000"};
  ScopedVariable timeout_{"QLN_NET_TIMEOUT", "2000"};
  ScriptedServer server_;
};

}  // namespace qln::testing
