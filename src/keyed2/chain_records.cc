#include "keyed2/chain_records.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "keyed2/keyed2_format.h"
#include "keys/slotted_block.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

uint8_t TypeOf(Chain chain) { return chain == Chain::kKeyDefinitions ? kBlockKeyDefinition : kBlockDictionary; }
int32_t HeadOffset(Chain chain) {
  return chain == Chain::kKeyDefinitions ? kHeaderKeyDefinitionHead : kHeaderDictionaryHead;
}

// Where the record at `address` starts in its block; a slot that holds no record, or a record whose
// links do not fit the block, is a damaged chain.
int32_t RecordStart(FileHandle* h, const BlockStore& store, const uint8_t* block, uint32_t address) {
  const int32_t slot = AddressSlot(address);
  if (slot == 0 || slot > SlotCount(block) || SlotPieceOffset(block, slot) == 0) RaiseError(h, RMK_E_BUFFER_CONTENTS);
  const int32_t start = kSlotBase + SlotPieceOffset(block, slot);
  if (start + kChainPayload > store.blockSize) RaiseError(h, RMK_E_BUFFER_CONTENTS);
  if (ChainLength(block + start) < kChainPayload) RaiseError(h, RMK_E_BUFFER_CONTENTS);
  return start;
}

// A record's length as stored, shortened to the end of its block.
int32_t RecordLength(const BlockStore& store, const uint8_t* block, int32_t start) {
  return std::min(ChainLength(block + start), store.blockSize - start);
}

struct ChainPlace {
  bool reached;        // the chain has at least `position` records
  uint32_t address;    // the record at the position, 0 at the end of the chain
  uint32_t previous;   // the record before it, 0 at the head
};

ChainPlace Walk(FileHandle* h, BlockStore* store, Chain chain, int32_t position) {
  // No chain has more records than the file has slots: more steps mean a loop.
  const int64_t longest = (static_cast<int64_t>(HighestBlock(Header(*store))) + 1) * kMaxSlot;
  if (position > longest) RaiseError(h, RMK_E_BUFFER_CONTENTS);
  ChainPlace place{true, GetBE32(Header(*store) + HeadOffset(chain)), 0};
  for (int32_t step = 0; step < position; ++step) {
    if (place.address == 0) return {false, 0, place.previous};
    const uint8_t* block = ReadBlock(h, store, AddressBlock(place.address), TypeOf(chain));
    place.previous = place.address;
    place.address = ChainNext(block + RecordStart(h, *store, block, place.address));
  }
  return place;
}

// Points the next-link of `address` (the head when 0) at `target`.
void LinkNext(FileHandle* h, BlockStore* store, Chain chain, uint32_t address, uint32_t target) {
  if (address == 0) {
    PutBE32(MutableHeader(store) + HeadOffset(chain), target);
    return;
  }
  uint8_t* block = ChangeBlock(h, store, AddressBlock(address), TypeOf(chain));
  PutBE32(block + RecordStart(h, *store, block, address) + kChainNext, target);
}

// Points the previous-link of `address` (nothing when 0) at `target`.
void LinkPrevious(FileHandle* h, BlockStore* store, Chain chain, uint32_t address, uint32_t target) {
  if (address == 0) return;
  uint8_t* block = ChangeBlock(h, store, AddressBlock(address), TypeOf(chain));
  PutBE32(block + RecordStart(h, *store, block, address) + kChainPrevious, target);
}

// Takes the record at `address` out of its block; a block left empty is freed.
void RemoveRecord(FileHandle* h, BlockStore* store, Chain chain, uint32_t address) {
  const uint32_t number = AddressBlock(address);
  uint8_t* block = ChangeBlock(h, store, number, TypeOf(chain));
  const int32_t start = RecordStart(h, *store, block, address);
  const int32_t size = ChainLength(block + start);
  if (start + size > store->blockSize) RaiseError(h, RMK_E_BUFFER_CONTENTS);
  if (RemovePiece(block, AddressSlot(address), start - kSlotBase, size) == 0) FreeBlock(h, store, number);
}

bool HasRoom(const uint8_t* block, int32_t size) {
  return SlotFreeBytes(block) >= size + 2 && SlotCount(block) < kMaxSlot;
}

// Places `record` in block `preferred` when it has room, else in a new block; its address.
uint32_t PlaceRecord(FileHandle* h, BlockStore* store, Chain chain, uint32_t preferred,
                     const std::vector<uint8_t>& record) {
  const int32_t size = static_cast<int32_t>(record.size());
  uint8_t* block = nullptr;
  uint32_t number = preferred;
  if (number != 0 && HasRoom(ReadBlock(h, store, number, TypeOf(chain)), size)) {
    block = ChangeBlock(h, store, number, TypeOf(chain));
  } else {
    number = AllocateBlock(h, store, TypeOf(chain), &block);
  }
  const int32_t slot = TakeSlot(block);
  const int32_t offset = ReservePiece(block, slot, size);
  std::memcpy(block + kSlotBase + offset, record.data(), record.size());
  return RecordAddress(number, slot);
}

// A chain record of `payload` with its links; error 7 for a payload no block can take.
std::vector<uint8_t> NewChainRecord(FileHandle* h, const BlockStore& store, uint32_t next, uint32_t previous,
                                    const uint8_t* payload, int32_t length) {
  if (length < 0 || length + kChainPayload + 2 > store.blockSize - kSlottedOverhead) RaiseError(h, RMK_E_LENGTH);
  std::vector<uint8_t> record(static_cast<size_t>(length + kChainPayload));
  PutBE32(record.data() + kChainNext, next);
  PutBE32(record.data() + kChainPrevious, previous);
  PutBE16(record.data() + kChainLength, static_cast<uint16_t>(record.size()));
  if (length > 0) std::memcpy(record.data() + kChainPayload, payload, static_cast<size_t>(length));
  return record;
}

}  // namespace

int32_t ReadChainRecord(FileHandle* h, BlockStore* store, Chain chain, int32_t position,
                        std::vector<uint8_t>* payload) {
  const ChainPlace place = Walk(h, store, chain, position);
  if (!place.reached || place.address == 0) return RMK_E_INVALID_KEY;
  const uint8_t* block = ReadBlock(h, store, AddressBlock(place.address), TypeOf(chain));
  const int32_t start = RecordStart(h, *store, block, place.address);
  const int32_t length = RecordLength(*store, block, start);
  payload->assign(block + start + kChainPayload, block + start + length);
  return 0;
}

void PutChainRecord(FileHandle* h, BlockStore* store, Chain chain, int32_t position, const uint8_t* payload,
                    int32_t length) {
  const int32_t size = length + kChainPayload;
  if (length < 0 || size + 2 > store->blockSize - kSlottedOverhead) RaiseError(h, RMK_E_LENGTH);
  const ChainPlace place = Walk(h, store, chain, position);
  if (!place.reached) RaiseError(h, RMK_E_END_OF_FILE);
  uint32_t next = 0;
  if (place.address != 0) {
    uint8_t* block = ChangeBlock(h, store, AddressBlock(place.address), TypeOf(chain));
    const int32_t start = RecordStart(h, *store, block, place.address);
    next = ChainNext(block + start);
    if (ChainLength(block + start) == size && start + size <= store->blockSize) {
      std::memcpy(block + start + kChainPayload, payload, static_cast<size_t>(length));
      return;
    }
    RemoveRecord(h, store, chain, place.address);
  }
  const std::vector<uint8_t> record = NewChainRecord(h, *store, next, place.previous, payload, length);
  const uint32_t address =
      PlaceRecord(h, store, chain, place.previous != 0 ? AddressBlock(place.previous) : 0, record);
  LinkNext(h, store, chain, place.previous, address);
  LinkPrevious(h, store, chain, next, address);
}

void PrependChainRecord(FileHandle* h, BlockStore* store, Chain chain, const uint8_t* payload, int32_t length) {
  const uint32_t head = GetBE32(Header(*store) + HeadOffset(chain));
  const std::vector<uint8_t> record = NewChainRecord(h, *store, head, 0, payload, length);
  const uint32_t address = PlaceRecord(h, store, chain, head != 0 ? AddressBlock(head) : 0, record);
  LinkNext(h, store, chain, 0, address);
  LinkPrevious(h, store, chain, head, address);
}

void RemoveChainRecord(FileHandle* h, BlockStore* store, Chain chain, int32_t position) {
  const ChainPlace place = Walk(h, store, chain, position);
  if (!place.reached || place.address == 0) RaiseError(h, RMK_E_INVALID_KEY);
  const uint8_t* block = ReadBlock(h, store, AddressBlock(place.address), TypeOf(chain));
  const uint32_t next = ChainNext(block + RecordStart(h, *store, block, place.address));
  RemoveRecord(h, store, chain, place.address);
  LinkNext(h, store, chain, place.previous, next);
  LinkPrevious(h, store, chain, next, place.previous);
}

}  // namespace qln::keyed2
