// The second keyed format as a key store: its index nodes through the block store (copy on write, so
// a changed node reaches the disk with the operation's commit), its roots in the header prefix image,
// and its records, whose alternate-key suffix is the record's serial.
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

FileHandle* HandleOf(void* handle) { return static_cast<FileHandle*>(handle); }

const uint8_t* FetchIndexNode(void* handle, uint32_t address) {
  FileHandle* h = HandleOf(handle);
  return ReadBlock(h, StoreOf(h), address, kBlockIndex);
}

uint8_t* ChangeIndexNode(void* handle, uint32_t address) {
  FileHandle* h = HandleOf(handle);
  return ChangeBlock(h, StoreOf(h), address, kBlockIndex);
}

uint32_t AllocateIndexNode(void* handle) {
  FileHandle* h = HandleOf(handle);
  uint8_t* node = nullptr;
  return AllocateBlock(h, StoreOf(h), kBlockIndex, &node);
}

void ReleaseIndexNode(void* handle, uint32_t address) {
  FileHandle* h = HandleOf(handle);
  FreeBlock(h, StoreOf(h), address);
}

uint32_t KeyRoot(FileHandle* h, int32_t k) { return Root(Header(*StoreOf(h)), k); }

void SetSelectedRoot(void* handle, uint32_t address) {
  FileHandle* h = HandleOf(handle);
  SetRoot(MutableHeader(StoreOf(h)), h->keyNumber, address);
}

// A handle opened for the raw layout has no keys; its cursor selects this empty one.
const KeyDefinition kNoKey{};

const KeyDefinition& KeyOf(FileHandle* h, int32_t k) {
  const std::vector<KeyDefinition>& keys = FileState(h).keys;
  return k >= 0 && static_cast<size_t>(k) < keys.size() ? keys[static_cast<size_t>(k)] : kNoKey;
}
int32_t KeyCountOf(FileHandle* h) { return static_cast<int32_t>(FileState(h).keys.size()); }
const KeyLayout& LayoutOf(FileHandle* h) { return FileState(h).layout; }

bool SeparatorsExact(FileHandle* h) { return (Header(*StoreOf(h))[kHeaderOptionA] & kOptionARebuiltTogether) != 0; }

}  // namespace

// In the order of KeyStore's fields: node access, roots, error numbers, keys and layout, records.
const KeyStore kKeyed2KeyStore{
    FetchIndexNode, ChangeIndexNode, AllocateIndexNode, ReleaseIndexNode, KeyRoot, SetSelectedRoot,
    {RMK_E_BUFFER_CONTENTS, RMK_E_BUFFER_CONTENTS},
    KeyOf, KeyCountOf, LayoutOf, SeparatorsExact,
    RecordSerialAt, ReadRecordAt, RecordViewOf,
};

}  // namespace qln::keyed2
