// Fuzzes the run-length decoder with arbitrary code bytes and an arbitrary output capacity, and the
// encoder with arbitrary input: a decoder never writes past its capacity, and whatever the encoder
// produces decodes back to its input exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/run_length.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x7FFFFFFF) return 0;
  const int32_t capacity = (data[0] << 8) | data[1];
  const uint8_t* code = data + 2;
  const int32_t length = static_cast<int32_t>(size - 2);

  // Exactly sized heap blocks, so the address sanitizer sees any byte written beyond them.
  std::unique_ptr<uint8_t[]> output(new uint8_t[static_cast<size_t>(capacity)]);
  const int32_t produced = qln::RunLengthDecode(code, length, output.get(), capacity);
  if (produced != qln::kRunLengthFailed && (produced < 0 || produced > capacity)) std::abort();

  std::unique_ptr<uint8_t[]> coded(new uint8_t[static_cast<size_t>(length)]);
  const int32_t codedLength = qln::RunLengthEncode(code, length, coded.get());
  if (codedLength == qln::kRunLengthFailed) return 0;
  if (codedLength < 0 || codedLength > length) std::abort();

  std::unique_ptr<uint8_t[]> back(new uint8_t[static_cast<size_t>(length)]);
  if (qln::RunLengthDecode(coded.get(), codedLength, back.get(), length) != length) std::abort();
  if (length > 0 && std::memcmp(back.get(), code, static_cast<size_t>(length)) != 0) std::abort();
  if (length > 0 && qln::RunLengthDecode(coded.get(), codedLength, back.get(), length - 1) != qln::kRunLengthFailed) {
    std::abort();
  }
  return 0;
}
