// Header fields that the space and record store of the first keyed format reads and changes in the
// header image: plain words, the extent mode and the record count. A change marks the header dirty,
// so the end of the header period writes it.
#pragma once

#include <cstdint>

#include "keyed/keyed_file.h"

namespace qln::keyed {

inline uint32_t HeaderWord(FileHandle* h, int32_t offset) { return GetBE32(FileState(h).header + offset); }

inline void SetHeaderWord(FileHandle* h, int32_t offset, uint32_t value) {
  PutBE32(FileState(h).header + offset, value);
  h->file->flags |= kFileHeaderDirty;
}

inline uint8_t ExtentMode(FileHandle* h) { return FileState(h).header[kHeaderExtentMode]; }

inline void SetExtentMode(FileHandle* h, uint8_t mode) {
  FileState(h).header[kHeaderExtentMode] = mode;
  h->file->flags |= kFileHeaderDirty;
}

inline uint32_t ExtentOf(FileHandle* h, uint32_t address) { return ExtentOfAddress(address, FileState(h).blockSize); }

inline void ChangeRecordCount(FileHandle* h, int32_t delta) {
  const uint32_t count = RecordCount(FileState(h).header);
  if (delta < 0 && count == 0) return;
  SetHeaderWord(h, kHeaderRecordCount, count + static_cast<uint32_t>(delta));
}

}  // namespace qln::keyed
