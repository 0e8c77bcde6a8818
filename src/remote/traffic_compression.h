// Traffic compression: which codec a frame's payload gets, decided from its length alone by one rule
// that both ends apply with the settings they agreed in the handshake, so a receiver knows from a
// frame's two lengths whether and how to expand it.
//
// The codec a payload of L bytes gets (L counts the whole payload, a request's code included):
//   - while the start-up counter is 1 or more: run-length when L > threshold, else none;
//   - mode 0: run-length when L > threshold, else none;
//   - mode 100: zlib when L > zlib threshold; else run-length when L > threshold; else none;
//   - any other mode: none.
// Only payload bytes 1..L-1 are coded; byte 0 stays plain. The start-up counter keeps the handshake
// and its reply off zlib whatever the mode: each completed send and receive lowers it while above 0.
#pragma once

#include <cstdint>

#include "codec/zlib_loader.h"
#include "remote/protocol.h"

namespace qln::remote {

enum class CompressionLevel { kNone, kRunLength, kZlib };

struct TrafficCompression {
  int32_t mode = kCompressionModeRunLength;
  uint32_t threshold = kDefaultCompressionThreshold;
  uint32_t zlibThreshold = kDefaultZlibThreshold;
  int32_t startupCounter = kStartupFrames;
};

CompressionLevel LevelFor(const TrafficCompression& compression, uint32_t payloadLength);

// Lowers the start-up counter after a completed send or receive.
void CountDownStartup(TrafficCompression& compression);

// Codes `length` bytes into `output` (room for `length` bytes) at `level`. Returns the coded length
// when the codec succeeded and the code is shorter than the input, else -1: the bytes go plain.
int32_t CodePayloadTail(CompressionLevel level, const ZlibLoader& zlib, const uint8_t* input, int32_t length,
                        uint8_t* output);

// Expands `codeLength` code bytes at `level` into `output`, which receives exactly `expectedLength`
// bytes. False when the level is none, the code is damaged, or it expands to another length.
bool ExpandPayloadTail(CompressionLevel level, const ZlibLoader& zlib, const uint8_t* code, int32_t codeLength,
                       uint8_t* output, int32_t expectedLength);

}  // namespace qln::remote
