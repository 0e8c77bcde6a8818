// The file facts, one reader per number. Sizes come from the FileControl's common fields, which every
// kind's open routine fills; the few facts that live in a kind's own state come from its KindFacts.
#include "api/settings_file_facts.h"

#include <cstdint>

#include "core/kind_facts.h"
#include "qlnio.h"

namespace qln::settings {

namespace {

int64_t AsValue(const void* pointer) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(pointer)); }

int64_t ControlFlags(FileHandle* h) { return h->file->flags; }
int64_t FieldSeparator(FileHandle* h) { return h->file->fieldSeparator; }

int64_t KeepsLongRecords(FileHandle* h) {
  return FactsOf(h).keepsLongRecords && (h->file->flags & kFileLongRecords) != 0 ? 1 : 0;
}

int64_t KeyPartLength(FileHandle* h) { return h->file->keyPartLength; }

// The current key's bytes follow their length byte in the handle's key buffer.
int64_t CurrentKeyText(FileHandle* h) { return h->keyBuffer == nullptr ? 0 : AsValue(h->keyBuffer + 1); }

int64_t CurrentKeyLength(FileHandle* h) { return FactsOf(h).currentKeyLength(h); }

int64_t MaxRecordLength(FileHandle* h) { return h->file->recordLength; }
int64_t RecordCount(FileHandle* h) { return FactsOf(h).recordCount(h); }
int64_t FileKeyLength(FileHandle* h) { return h->file->keyLength; }

int64_t KeyAndRecordBufferLength(FileHandle* h) {
  return static_cast<int64_t>(h->file->keyLength) + static_cast<int64_t>(h->recordBuffer.size());
}

int64_t CachedHeader(FileHandle* h) { return AsValue(FactsOf(h).cachedHeader(h)); }

// Indexed by -number - 1.
constexpr int64_t (*kFactReaders[])(FileHandle*) = {
    CachedHeader,              // -1
    KeyAndRecordBufferLength,  // -2
    FileKeyLength,             // -3
    RecordCount,               // -4
    MaxRecordLength,           // -5
    CurrentKeyLength,          // -6
    CurrentKeyText,            // -7
    KeyPartLength,             // -8
    KeepsLongRecords,          // -9
    FieldSeparator,            // -10
    ControlFlags,              // -11
};
constexpr int32_t kFactCount = static_cast<int32_t>(sizeof kFactReaders / sizeof kFactReaders[0]);

}  // namespace

int64_t ReadFileFact(FileHandle* h, int32_t number) {
  if (number >= 0 || number < -kFactCount || h->file == nullptr) return RM_REFUSED;
  return kFactReaders[-number - 1](h);
}

}  // namespace qln::settings
