/*
 * Backs the remote tests with the OpenFile reply of a served file and the steps around an open.
 * The steps are: script the set-up and open, start the server and open through it, then collect
 * the requests the test's own calls caused.
 */
#include "support/remote_fixture.h"

namespace qln::testing {

Bytes OpenReply(const ServedFile& file) {
  return PayloadBuilder()
      .I32(kServedFileNumber)
      .I32(file.maxKeyLength)
      .I32(file.maxRecordLength)
      .I32(0)
      .I32(file.records)
      .I32(0x8A)
      .U32(file.fileFlags);
}

void RemoteTest::ScriptOpen(const ServedFile& file) {
  server_.ScriptSetUp();
  server_.Reply(OpenReply(file));
}

FileHandle* RemoteTest::StartAndOpen(uint16_t flags) {
  server_.Start();
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env_, server_.Name("data/f.dat").c_str(), nullptr, 0, flags, &error);
  EXPECT_NE(h, RMK_BAD_HANDLE) << "open failed with error " << error;
  return h;
}

std::vector<Bytes> RemoteTest::RequestsAfterOpen() {
  RMK_DeAllocEnv(env_);
  env_ = nullptr;
  std::vector<Bytes> requests = server_.Finish();
  if (requests.size() <= kSetUpRequests) return {};
  // Drops the set-up requests and the open request right after them (hence the + 1). With exactly
  // 14 requests, the result is empty.
  return std::vector<Bytes>(requests.begin() + kSetUpRequests + 1, requests.end());
}

}  // namespace qln::testing
