// Serial fields of a record being written, as both keyed formats fill them: every segment up to the
// last serial one that takes its bytes from the data is either supplied by the caller (a non-zero
// value, which may raise the file's serial counter) or filled with the next serial number.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "keys/key_model.h"

namespace qln {

// What the serial walk needs of the file: its keys, record layout and widths.
struct SerialFieldFile {
  const std::vector<KeyDefinition>& keys;
  const KeyLayout& layout;
  int32_t externalKeyLength;
  int32_t maxRecordLength;
  int32_t lastSerialSegment;   // index over all segments, -1 when no segment is a serial field
};

// Fills or reads the serial fields of the new record image (external-key length byte, external key,
// 16-bit data length, data). A supplied value above `*counter` (the last serial given out) becomes the
// counter; an empty field gets *counter + 1 (the counter itself is the caller's to advance). With
// `mayReplace` an empty field is error 3. Returns true when the caller supplied a serial.
bool NumberSerialFields(FileHandle* h, const SerialFieldFile& file, uint8_t* image, bool mayReplace,
                        uint64_t* counter);

}  // namespace qln
