// The verifier's pass over a slot-format file. Records live in slots of the record-buffer size laid
// end to end from 512 + block size on; index, dictionary and free blocks sit between them on 512-byte
// boundaries, and slots resume on the slot grid after them. The pass reads every slot between the
// blocks it knows of (those the trees, the dictionary and the free-block chain reach), and checks the
// deleted-slot chain and the free-block chain.
#include <set>

#include "check/check_context.h"
#include "keyed/keyed_format.h"

namespace qln::tools::check {

namespace {

using namespace qln::keyed;

struct SlotGrid {
  uint32_t base;
  uint32_t size;
  uint32_t FirstAtOrAfter(uint32_t offset) const {
    if (offset <= base) return base;
    return base + (offset - base + size - 1) / size * size;
  }
};

std::set<uint32_t> CheckFreeBlockChain(CheckContext* ctx) {
  std::set<uint32_t> chain;
  for (uint32_t address = GetBE32(ctx->header + kHeaderFreeBlockChain); address != 0;) {
    const uint8_t* block = ctx->Block(address);
    if (block == nullptr || address % kSlotFormatAlignment != 0) {
      ctx->Report("the free-block chain names " + Hex(address) + ", which is not a block of the file");
      break;
    }
    if (!chain.insert(address).second) {
      ctx->Report("the free-block chain comes back to " + Hex(address));
      break;
    }
    if (BlockType(block) != kBlockFree) ctx->Report("block type " + std::to_string(BlockType(block)) + " on the free-block chain", address);
    if (BlockOwnAddress(block) != address) ctx->Report("stored address " + Hex(BlockOwnAddress(block)) + " differs", address);
    address = GetBE32(block + kFreeBlockNext);
  }
  return chain;
}

// Reads the record slot at `address`; reports what is wrong with it.
void ReadRecordSlot(CheckContext* ctx, uint32_t address, const uint8_t* slot) {
  const int32_t x = ctx->externalKeyLength;
  if (slot[0] > x) {
    ctx->Report("slot holds neither a record (external key length " + std::to_string(slot[0]) + ") nor a deleted mark", address);
    return;
  }
  const int32_t length = ImageDataLength(slot, x);
  if (ImageHasContinuation(slot, x)) ctx->Report("a slot-format record claims a continuation", address);
  if (ImageDataOffset(x) + length > ctx->recordBufferSize) {
    ctx->Report("data length " + std::to_string(length) + " runs past the slot", address);
    return;
  }
  if (length > ctx->maxRecordLength) {
    ctx->Report("data length " + std::to_string(length) + " above the maximum record length", address);
  }
  Piece piece;
  piece.image.assign(slot, slot + ImageDataOffset(x) + length);
  PutBE16(piece.image.data() + ImageDataLengthOffset(x), static_cast<uint16_t>(length));
  ctx->pieces[address] = std::move(piece);
}

void CheckDeletedSlotChain(CheckContext* ctx, const std::set<uint32_t>& deleted) {
  std::set<uint32_t> chain;
  for (uint32_t address = GetBE32(ctx->header + kHeaderDeletedSlotChain); address != 0;) {
    if (deleted.count(address) == 0) {
      ctx->Report("the deleted-slot chain names " + Hex(address) + ", which is not a deleted slot");
      return;
    }
    if (!chain.insert(address).second) {
      ctx->Report("the deleted-slot chain comes back to " + Hex(address));
      return;
    }
    const auto link = static_cast<int32_t>(GetBE32(ctx->file.At(address, kDeletedSlotMarkSize, ctx->blockSize) + 1));
    if (link > 0) {
      ctx->Report("deleted-slot link " + std::to_string(link) + " is not a negated address", address);
      return;
    }
    address = static_cast<uint32_t>(-static_cast<int64_t>(link));
  }
  for (uint32_t address : deleted) {
    if (chain.count(address) == 0) ctx->Report("deleted slot that the deleted-slot chain does not reach", address);
  }
}

}  // namespace

void CheckSlots(CheckContext* ctx) {
  std::set<uint32_t> blocks = ctx->blocksInUse;
  const std::set<uint32_t> freeBlocks = CheckFreeBlockChain(ctx);
  blocks.insert(freeBlocks.begin(), freeBlocks.end());
  const auto blockSize = static_cast<uint32_t>(ctx->blockSize);
  const SlotGrid grid{kFirstBlockOffset + blockSize, static_cast<uint32_t>(ctx->recordBufferSize)};
  std::set<uint32_t> deleted;
  uint64_t at = grid.base;
  while (at + grid.size <= ctx->endOfFile) {
    const auto address = static_cast<uint32_t>(at);
    // The first known block that ends after this slot starts; a slot that reaches into it moves past it.
    const auto block = blocks.lower_bound(address >= blockSize ? address - blockSize + 1 : 0);
    if (block != blocks.end() && *block < address + grid.size) {
      at = grid.FirstAtOrAfter(*block + blockSize);
      continue;
    }
    const uint8_t* slot = ctx->file.At(address, grid.size, ctx->blockSize);
    if (slot == nullptr) break;  // the file is shorter than its end (reported when loaded)
    if (address % kSlotFormatAlignment == 0 && BlockType(slot) == kBlockIndex && BlockOwnAddress(slot) == address) {
      ctx->Report("index block that no tree reaches", address);
      at = grid.FirstAtOrAfter(address + blockSize);
      continue;
    }
    if (slot[0] == kDeletedSlotMark) {
      deleted.insert(address);
    } else {
      ReadRecordSlot(ctx, address, slot);
    }
    at += grid.size;
  }
  CheckDeletedSlotChain(ctx, deleted);
}

}  // namespace qln::tools::check
