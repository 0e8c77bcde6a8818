// The first keyed format as a key store: its index blocks through the block cache, its roots in the
// header image, and its records, whose alternate-key suffix is the record address.
#include "keyed/keyed_file.h"
#include "keyed/keyed_space.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

FileHandle* HandleOf(void* handle) { return static_cast<FileHandle*>(handle); }

const uint8_t* FetchIndexNode(void* handle, uint32_t address) {
  return FetchBlock(HandleOf(handle), address, kBlockIndex)->block.data();
}

uint8_t* ChangeIndexNode(void* handle, uint32_t address) {
  FileHandle* h = HandleOf(handle);
  CacheEntry* entry = FetchBlock(h, address, kBlockIndex);
  MarkDirty(&FileState(h).cache, entry);
  return entry->block.data();
}

uint32_t AllocateIndexNode(void* handle) { return AllocateBlock(HandleOf(handle), kBlockIndex)->address; }

void ReleaseIndexNode(void* handle, uint32_t address) {
  FileHandle* h = HandleOf(handle);
  ReleaseBlock(h, FetchBlock(h, address, kBlockIndex));
}

uint32_t KeyRoot(FileHandle* h, int32_t k) { return Root(FileState(h).header, k); }

void SetSelectedRoot(void* handle, uint32_t address) {
  FileHandle* h = HandleOf(handle);
  SetRoot(FileState(h).header, h->keyNumber, address);
  h->file->flags |= kFileHeaderDirty;
}

const KeyDefinition& KeyOf(FileHandle* h, int32_t k) { return FileState(h).keys[static_cast<size_t>(k)]; }
int32_t KeyCount(FileHandle* h) { return FileState(h).highestKey + 1; }
const KeyLayout& LayoutOf(FileHandle* h) { return FileState(h).layout; }

bool SeparatorsExact(FileHandle* h) {
  return (FileState(h).header[kHeaderFormatFlags] & kFormatRebuiltTogether) != 0;
}

uint32_t AddressSuffix(FileHandle* /*h*/, uint32_t address) { return address; }

}  // namespace

// In the order of KeyStore's fields: node access, roots, error numbers, keys and layout, records.
const KeyStore kKeyedKeyStore{
    FetchIndexNode, ChangeIndexNode, AllocateIndexNode, ReleaseIndexNode, KeyRoot, SetSelectedRoot,
    {RMK_E_KEY_BUFFER_READ, RMK_E_INVALID_KEY},
    KeyOf, KeyCount, LayoutOf, SeparatorsExact,
    AddressSuffix, ReadRecordAt, RecordViewOf,
};

}  // namespace qln::keyed
