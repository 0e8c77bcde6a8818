/*
 * Picks a payload's codec from its length by one rule and runs that codec either way. A sender
 * asks LevelFor, then CodePayloadTail. A receiver asks LevelFor with the same settings, then
 * ExpandPayloadTail.
 */
#include "remote/traffic_compression.h"

#include "codec/run_length.h"

namespace qln::remote {

CompressionLevel LevelFor(const TrafficCompression& compression, uint32_t payloadLength) {
  const bool aboveThreshold = payloadLength > compression.threshold;
  // The start-up counter is tested before the mode, so even zlib mode only gives run-length at
  // first. With threshold 64, a 200-byte payload gets run-length, and a 64-byte one gets none
  // because the test is strictly greater.
  if (compression.startupCounter >= 1 || compression.mode == kCompressionModeRunLength) {
    return aboveThreshold ? CompressionLevel::kRunLength : CompressionLevel::kNone;
  }
  if (compression.mode == kCompressionModeZlib) {
    if (payloadLength > compression.zlibThreshold) return CompressionLevel::kZlib;
    return aboveThreshold ? CompressionLevel::kRunLength : CompressionLevel::kNone;
  }
  return CompressionLevel::kNone;
}

void CountDownStartup(TrafficCompression& compression) {
  // Stops at 0, so the counter never goes negative.
  if (compression.startupCounter > 0) --compression.startupCounter;
}

int32_t CodePayloadTail(CompressionLevel level, const ZlibLoader& zlib, const uint8_t* input, int32_t length,
                        uint8_t* output) {
  int32_t coded = -1;
  switch (level) {
    case CompressionLevel::kRunLength:
      coded = RunLengthEncode(input, length, output);
      break;
    case CompressionLevel::kZlib:
      coded = ZlibCompressWith(zlib, input, length, output, length);
      break;
    case CompressionLevel::kNone:
      break;
  }
  // A code as long as the input or longer is refused, so coding only ever shortens; kNone always
  // ends with -1.
  return coded >= 0 && coded < length ? coded : -1;
}

bool ExpandPayloadTail(CompressionLevel level, const ZlibLoader& zlib, const uint8_t* code, int32_t codeLength,
                       uint8_t* output, int32_t expectedLength) {
  int32_t expanded = -1;
  switch (level) {
    case CompressionLevel::kRunLength:
      expanded = RunLengthDecode(code, codeLength, output, expectedLength);
      break;
    case CompressionLevel::kZlib:
      expanded = ZlibUncompressWith(zlib, code, codeLength, output, expectedLength);
      break;
    case CompressionLevel::kNone:
      break;
  }
  return expanded == expectedLength;
}

}  // namespace qln::remote
