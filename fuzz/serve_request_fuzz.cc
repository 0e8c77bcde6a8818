// Fuzzes the server's handling of requests: a connection's session served from memory over a root
// holding one small keyed file, which the session has already opened as file number 1. The input is a
// list of request payloads, each a 16-bit big-endian length and that many bytes; each goes to the
// session as one plain frame, and the replies are discarded. Any request must be answered or end the
// connection; none may crash, read out of bounds or leak (a transaction left open is rolled back when
// the session ends).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "qlnio.h"
#include "remote/protocol.h"
#include "serve/session.h"
#include "support/keyed_builder.h"
#include "support/keyed_designs.h"
#include "support/memory_transport.h"

namespace {

constexpr char kFileName[] = "f.dat";

std::string g_root;
std::vector<uint8_t> g_file;

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void AppendFrame(std::vector<uint8_t>* stream, const uint8_t* payload, uint32_t length) {
  uint8_t header[qln::remote::kFrameHeaderSize];
  qln::PutBE32(header + qln::remote::kFrameSentLengthOffset, length);
  qln::PutBE32(header + qln::remote::kFramePlainLengthOffset, length);
  stream->insert(stream->end(), header, header + sizeof header);
  stream->insert(stream->end(), payload, payload + length);
}

// OpenFile of the served file: its payload.
std::vector<uint8_t> OpenRequest() {
  std::vector<uint8_t> payload{qln::remote::kOpenFile, 0, 0, 0, 1};
  uint8_t count[4];
  qln::PutBE32(count, sizeof kFileName);
  payload.insert(payload.end(), count, count + 4);
  payload.insert(payload.end(), kFileName, kFileName + sizeof kFileName);
  payload.insert(payload.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 1});  // no password, flags 0, writable
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/qlnio-serve-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  g_root = pattern;
  std::vector<qln::testing::BuiltRecord> records;
  for (int i = 0; i < 12; ++i) {
    records.push_back({"", "C" + std::to_string(1000 + i * 7) + "|name" + std::to_string(i) + "|" +
                               std::string(static_cast<size_t>(i), 'z')});
  }
  const std::string path = g_root + "/" + kFileName;
  if (!qln::testing::BuildKeyedFile(path, qln::testing::FieldKeyDesign(60, {{5}, {6}}), records).empty()) abort();
  g_file = ReadBytes(path);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteBytes(g_root + "/" + kFileName, g_file);  // each input starts from the same file
  std::vector<uint8_t> stream;
  const std::vector<uint8_t> open = OpenRequest();
  AppendFrame(&stream, open.data(), static_cast<uint32_t>(open.size()));
  for (size_t at = 0; at + 2 <= size;) {
    const uint32_t length = std::min<uint32_t>(qln::GetBE16(data + at), static_cast<uint32_t>(size - at - 2));
    AppendFrame(&stream, data + at + 2, length);
    at += 2 + length;
  }
  qln::testing::MemoryTransport transport(std::move(stream));
  qln::serve::Session session(g_root, 1);
  session.Run(transport);
  return 0;
}
