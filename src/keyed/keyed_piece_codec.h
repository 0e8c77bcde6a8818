// Record pieces of the first keyed format as they are stored: the external key, the 16-bit data length
// (with the continuation flag), the data (run-length or zlib code when the file compresses its records)
// and, when the record goes on, the address of its next piece.
#pragma once

#include <cstdint>

#include "keyed/keyed_file.h"

namespace qln::keyed {

// The data part of a piece as it goes to disk: the image's data, or its compressed form.
struct Payload {
  const uint8_t* bytes;
  int32_t length;
};

// The data part of `image` as it goes to disk, compressed into the handle's work buffer when the file
// asks for it; raises 13 for data longer than the maximum record length, 30 when zlib fails.
Payload PreparePayload(FileHandle* h, const uint8_t* image);

// The bytes a piece with this payload takes in its block.
int32_t StoredSize(FileHandle* h, const Payload& payload, uint32_t continuation);

// Writes the piece at `at`: the image's external key, the payload and the continuation address.
void CopyPiece(FileHandle* h, uint8_t* at, const uint8_t* image, const Payload& payload, uint32_t continuation);

// Copies the piece at `address` (no record lock) into `image`, expanded; returns its continuation.
uint32_t ReadPieceImage(FileHandle* h, uint32_t address, uint8_t* image);

}  // namespace qln::keyed
