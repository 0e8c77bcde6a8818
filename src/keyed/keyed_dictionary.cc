// The dictionary chain of a keyed file: a doubly linked chain of records in dictionary blocks (type
// 251, slotted like data blocks), starting at header bytes 243..246. Each record is
//   +0 next record address   +4 previous record address   +8 length (payload + 10)   +10 payload
// and is addressed as block + slot. Element n of the chain is the head followed n times.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/registry.h"
#include "codec/access_record.h"
#include "keyed/keyed_slots.h"
#include "keyed/keyed_space.h"
#include "keys/slotted_block.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

// More links than the file has slots means the chain loops.
int64_t LongestChain(const KeyedFileState& state) {
  return static_cast<int64_t>(EndOfFile(state.header) / static_cast<uint32_t>(state.blockSize) + 1) * kMaxSlot;
}

// The dictionary record at `address`: its bytes inside the cached block and the room they have.
const uint8_t* DictionaryRecordAt(FileHandle* h, uint32_t address, int32_t* room) {
  const int32_t blockSize = FileState(h).blockSize;
  const uint8_t* block = FetchBlock(h, RecordBlock(address), kBlockDictionary)->block.data();
  const int32_t slot = RecordSlot(address);
  if (slot < 1 || slot > SlotCount(block)) RaiseError(h, RMK_E_OFFSET);
  const int32_t offset = SlotPieceOffset(block, slot);
  if (offset < 1 || offset > blockSize) RaiseError(h, RMK_E_OFFSET);
  *room = blockSize - kSlotBase - offset;
  if (*room < kDictionaryPayload) RaiseError(h, RMK_E_OFFSET);
  return block + kSlotBase + offset;
}

// Copies dictionary element `index` (the head followed `index` links) into the buffer; returns the
// payload length. Runs under the header lock.
int32_t CopyDictionaryElement(FileHandle* h, int32_t index, uint8_t* buffer, int32_t capacity) {
  const KeyedFileState& state = FileState(h);
  uint32_t address = DictionaryHead(state.header);
  if (address == 0) RaiseError(h, RMK_E_INVALID_KEY);
  // A chain cannot hold more records than the file has slots: more links means a loop.
  const int64_t longestChain = LongestChain(state);
  const int64_t steps = std::abs(static_cast<int64_t>(index));
  if (steps > longestChain) RaiseError(h, RMK_E_INVALID_KEY);
  int32_t room = 0;
  const uint8_t* record = DictionaryRecordAt(h, address, &room);
  for (int64_t i = 0; i < steps; ++i) {
    address = index > 0 ? DictionaryNext(record) : DictionaryPrevious(record);
    if (address == 0) RaiseError(h, RMK_E_INVALID_KEY);
    record = DictionaryRecordAt(h, address, &room);
  }
  const int32_t payload = DictionaryRecordLength(record) - kDictionaryPayload;
  if (payload < 0 || payload > room - kDictionaryPayload) RaiseError(h, RMK_E_OFFSET);
  if (buffer != nullptr && capacity > 0) {
    std::memset(buffer, 0, static_cast<size_t>(capacity));
    std::memcpy(buffer, record + kDictionaryPayload, static_cast<size_t>(std::min(payload, capacity)));
  }
  return payload;
}


// A dictionary record about to change: where it lives and its stored size.
struct DictionaryRef {
  uint32_t block;
  int32_t slot;
  int32_t offset;
  int32_t size;
  uint32_t next;
  uint32_t previous;
};

DictionaryRef LocateDictionaryRecord(FileHandle* h, uint32_t address) {
  int32_t room = 0;
  const uint8_t* record = DictionaryRecordAt(h, address, &room);
  DictionaryRef ref{RecordBlock(address), RecordSlot(address), 0, DictionaryRecordLength(record),
                    DictionaryNext(record), DictionaryPrevious(record)};
  ref.offset = SlotPieceOffset(FetchBlock(h, ref.block, kBlockDictionary)->block.data(), ref.slot);
  if (ref.size < kDictionaryPayload || ref.size > room) RaiseError(h, RMK_E_OFFSET);
  return ref;
}

void SetLink(FileHandle* h, uint32_t address, int32_t which, uint32_t target) {
  const DictionaryRef ref = LocateDictionaryRecord(h, address);
  CacheEntry* entry = FetchBlock(h, ref.block, kBlockDictionary);
  PutBE32(entry->block.data() + kSlotBase + ref.offset + which, target);
  MarkDirty(&FileState(h).cache, entry);
}

void SetHead(FileHandle* h, uint32_t address) {
  PutBE32(FileState(h).header + kHeaderDictionaryHead, address);
  h->file->flags |= kFileHeaderDirty;
}

// Places a record in the dictionary block `near` when it has room, else in a new dictionary block.
uint32_t PlaceDictionaryRecord(FileHandle* h, uint32_t near, const std::vector<uint8_t>& record) {
  const auto size = static_cast<int32_t>(record.size());
  CacheEntry* entry = near != 0 ? FetchBlock(h, near, kBlockDictionary) : nullptr;
  if (entry == nullptr || SlotFreeBytes(entry->block.data()) < size + 2 || SlotCount(entry->block.data()) >= kMaxSlot) {
    entry = AllocateBlock(h, kBlockDictionary);
  }
  uint8_t* block = entry->block.data();
  const int32_t slot = TakeSlot(block);
  std::memcpy(SlotBase(block) + ReservePiece(block, slot, size), record.data(), record.size());
  MarkDirty(&FileState(h).cache, entry);
  return entry->address + static_cast<uint32_t>(slot);
}

// Stores `record` as element n (n < 0 counts backwards from the head), replacing the element there or
// linking it after (before) the last one when the chain is exactly that long. Under the header lock.
void AddDictionaryElement(FileHandle* h, int32_t n, std::vector<uint8_t> record) {
  const KeyedFileState& state = FileState(h);
  const uint32_t head = DictionaryHead(state.header);
  if (head == 0) {
    SetHead(h, PlaceDictionaryRecord(h, 0, record));
    return;
  }
  const bool forward = n >= 0;
  const int64_t steps = std::abs(static_cast<int64_t>(n));
  if (steps > LongestChain(state)) RaiseError(h, RMK_E_END_OF_FILE);
  uint32_t at = head;
  for (int64_t count = 0;; ++count) {
    const DictionaryRef ref = LocateDictionaryRecord(h, at);
    if (count == steps) {
      PutBE32(record.data() + kDictionaryNext, ref.next);
      PutBE32(record.data() + kDictionaryPrevious, ref.previous);
      CacheEntry* entry = FetchBlock(h, ref.block, kBlockDictionary);
      if (ref.size == static_cast<int32_t>(record.size())) {
        std::memcpy(SlotBase(entry->block.data()) + ref.offset, record.data(), record.size());
        MarkDirty(&FileState(h).cache, entry);
        return;
      }
      const bool emptied = RemovePiece(entry->block.data(), ref.slot, ref.offset, ref.size) == 0;
      MarkDirty(&FileState(h).cache, entry);
      if (emptied) ReleaseBlock(h, entry);
      const uint32_t placed = PlaceDictionaryRecord(h, emptied ? 0 : ref.block, record);
      if (ref.previous != 0) {
        SetLink(h, ref.previous, kDictionaryNext, placed);
      } else {
        SetHead(h, placed);
      }
      if (ref.next != 0) SetLink(h, ref.next, kDictionaryPrevious, placed);
      return;
    }
    const uint32_t link = forward ? ref.next : ref.previous;
    if (link != 0) {
      at = link;
      continue;
    }
    if (count + 1 != steps) RaiseError(h, RMK_E_END_OF_FILE);
    PutBE32(record.data() + (forward ? kDictionaryPrevious : kDictionaryNext), at);
    const uint32_t placed = PlaceDictionaryRecord(h, ref.block, record);
    SetLink(h, at, forward ? kDictionaryNext : kDictionaryPrevious, placed);
    if (!forward) SetHead(h, placed);
    return;
  }
}

std::vector<uint8_t> NewDictionaryRecord(FileHandle* h, const void* payload, int32_t length) {
  if (length < 0 || (payload == nullptr && length > 0)) RaiseError(h, RMK_E_LENGTH);
  // Compared without adding to the caller's length, which may be as large as INT32_MAX.
  if (length > FileState(h).blockSize - kSlottedOverhead - kDictionaryPayload - 2) RaiseError(h, RMK_E_LENGTH);
  std::vector<uint8_t> record(static_cast<size_t>(length + kDictionaryPayload), 0);
  PutBE16(record.data() + kDictionaryLength, static_cast<uint16_t>(record.size()));
  if (length > 0) std::memcpy(record.data() + kDictionaryPayload, payload, static_cast<size_t>(length));
  return record;
}

// The fields of a dictionary element: each a length byte and that many bytes.
std::vector<std::pair<int32_t, int32_t>> ElementFields(const uint8_t* element, int32_t length) {
  std::vector<std::pair<int32_t, int32_t>> fields;  // (offset of the bytes, their length)
  for (int32_t at = 0; at < length;) {
    const int32_t n = static_cast<int8_t>(element[at]);
    if (n < 0 || at + 1 + n > length) break;
    fields.emplace_back(at + 1, n);
    at += 1 + n;
  }
  return fields;
}

}  // namespace

int32_t KeyedDict(FileHandle* h, int32_t index, void* buffer, int32_t capacity) {
  if (capacity < 0 || (buffer == nullptr && capacity > 0)) RaiseError(h, RMK_E_LENGTH);
  LockHeader(h);
  const int32_t length = CopyDictionaryElement(h, index, static_cast<uint8_t*>(buffer), capacity);
  UnlockHeader(h, 0, 0);
  return length;
}

int32_t ReadDictionaryElement(FileHandle* h, int32_t index, uint8_t* buffer, int32_t capacity) {
  return ReturnRaisedKeepingEnvironment(h, [&] { return KeyedDict(h, index, buffer, capacity); });
}

int32_t KeyedDictAdd(FileHandle* h, int32_t index, const void* data, int32_t length) {
  std::vector<uint8_t> record = NewDictionaryRecord(h, data, length);
  LockHeader(h);
  BeginChange(h);
  AddDictionaryElement(h, index, std::move(record));
  if (h->env->inTransaction != 0) h->file->flags |= kFileHeaderHeldTx;
  EndChange(h);
  UnlockHeader(h, 0, 0);
  return 0;
}

int32_t SetKeyedFilePassword(FileHandle* h, const uint8_t* passwordField, const uint8_t* checkField) {
  static const uint8_t kTag[] = {3, 'E', 'X', 'T'};
  LockHeader(h);
  const KeyedFileState& state = FileState(h);
  const int64_t longest = std::min<int64_t>(LongestChain(state), kDictElementsSearched);
  // The access element is the first whose field 1 is "EXT"; without one, a new element goes at the end.
  uint8_t element[kDictElementCapacity];
  int32_t length = -1;
  int32_t index = 0;
  for (uint32_t address = DictionaryHead(state.header); address != 0; ++index) {
    if (index >= longest) RaiseError(h, RMK_E_END_OF_FILE);
    int32_t room = 0;
    const uint8_t* record = DictionaryRecordAt(h, address, &room);
    const int32_t payload = DictionaryRecordLength(record) - kDictionaryPayload;
    if (payload < 0 || payload > room - kDictionaryPayload) RaiseError(h, RMK_E_OFFSET);
    if (payload >= static_cast<int32_t>(sizeof kTag) && std::memcmp(record + kDictionaryPayload, kTag, sizeof kTag) == 0) {
      length = std::min(payload, kDictElementCapacity);
      std::memcpy(element, record + kDictionaryPayload, static_cast<size_t>(length));
      break;
    }
    address = DictionaryNext(record);
  }
  // The new access element: the old one's fields with field 3 (password) and 4 (check) replaced.
  std::vector<uint8_t> rebuilt(kTag, kTag + sizeof kTag);
  const auto fields = length >= 0 ? ElementFields(element, length) : std::vector<std::pair<int32_t, int32_t>>{};
  if (fields.size() >= 3 && fields[2].second > 0) {
    UnlockHeader(h, 0, 0);
    return RMK_PASSWORD_ALREADY_SET;
  }
  if (fields.size() >= 2) {
    rebuilt.insert(rebuilt.end(), element + fields[1].first - 1, element + fields[1].first + fields[1].second);
  } else {
    rebuilt.push_back(0);  // an empty access level
  }
  rebuilt.insert(rebuilt.end(), passwordField, passwordField + 1 + passwordField[0]);
  rebuilt.insert(rebuilt.end(), checkField, checkField + 1 + checkField[0]);
  for (size_t f = 4; f < fields.size(); ++f) {
    rebuilt.insert(rebuilt.end(), element + fields[f].first - 1, element + fields[f].first + fields[f].second);
  }
  std::vector<uint8_t> record = NewDictionaryRecord(h, rebuilt.data(), static_cast<int32_t>(rebuilt.size()));
  BeginChange(h);
  AddDictionaryElement(h, index, std::move(record));
  if (h->env->inTransaction != 0) h->file->flags |= kFileHeaderHeldTx;
  EndChange(h);
  UnlockHeader(h, 0, 0);
  return 0;
}

}  // namespace qln::keyed
