// The verifier's chain passes: the doubly linked dictionary chain, and the continuation chains that
// carry the rest of long records.
#include <algorithm>
#include <set>

#include "check/check_context.h"
#include "keyed/keyed_format.h"

namespace qln::tools::check {

namespace {

using namespace qln::keyed;

// The dictionary record at `address`, or null after reporting why it cannot be one.
const uint8_t* DictionaryRecordAt(CheckContext* ctx, uint32_t address) {
  // Marks the block as reached only after its type is confirmed, so a wrong block is not also
  // spared the data-block pass's unreached report.
  const uint32_t blockAddress = RecordBlock(address);
  const uint8_t* block = ctx->Block(blockAddress);
  if (block == nullptr) {
    ctx->Report("dictionary record " + Hex(address) + " is not in the file");
    return nullptr;
  }
  if (BlockType(block) != kBlockDictionary) {
    ctx->Report("block type " + std::to_string(BlockType(block)) + " where a dictionary block belongs", blockAddress);
    return nullptr;
  }
  ctx->blocksInUse.insert(blockAddress);
  const int32_t slot = RecordSlot(address);
  if (slot < 1 || slot > SlotCount(block) || SlotPieceOffset(block, slot) == 0) {
    ctx->Report("the dictionary chain names an empty or missing slot", blockAddress, slot);
    return nullptr;
  }
  const int32_t start = kSlotBase + SlotPieceOffset(block, slot);
  // The fixed part must fit before the record's own length field is read.
  if (start + kDictionaryPayload > ctx->blockSize) {
    ctx->Report("dictionary record runs past the block", blockAddress, slot);
    return nullptr;
  }
  const uint8_t* record = block + start;
  const int32_t length = DictionaryRecordLength(record);
  if (length < kDictionaryPayload || start + length > ctx->blockSize) {
    ctx->Report("dictionary record length " + std::to_string(length) + " does not fit its block", blockAddress, slot);
    return nullptr;
  }
  return record;
}

// Compares the key length in the low 7 bits of the first byte, then the x key bytes after it.
bool SameExternalKey(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int32_t x) {
  if ((a[0] & 0x7F) != (b[0] & 0x7F)) return false;
  return std::equal(a.begin() + 1, a.begin() + 1 + x, b.begin() + 1);
}

}  // namespace

void CheckDictionary(CheckContext* ctx) {
  std::set<uint32_t> seen;
  // Starts at 0, so the head record must link back to no record.
  uint32_t previous = 0;
  for (uint32_t address = DictionaryHead(ctx->header); address != 0;) {
    // The set of visited addresses stops a chain that loops back instead of walking it forever.
    if (!seen.insert(address).second) {
      ctx->Report("the dictionary chain comes back to " + Hex(address));
      return;
    }
    const uint8_t* record = DictionaryRecordAt(ctx, address);
    // The walk stops at the first record that cannot be read, since its next link cannot be
    // trusted.
    if (record == nullptr) return;
    if (DictionaryPrevious(record) != previous) {
      ctx->Report("dictionary record links back to " + Hex(DictionaryPrevious(record)) + " instead of " + Hex(previous),
                  RecordBlock(address), RecordSlot(address));
    }
    previous = address;
    address = DictionaryNext(record);
  }
}

void CheckContinuations(CheckContext* ctx) {
  const bool longRecords = (ctx->header[kHeaderRecordFlags] & kRecordLongRecords) != 0;
  const int32_t x = ctx->externalKeyLength;
  std::set<uint32_t> reached;
  for (const auto& [address, first] : ctx->pieces) {
    // Walks only from a record's first piece that has a continuation; continuation pieces are
    // reached through their chains.
    if (first.continuation || first.next == 0) continue;
    // This is reported once per record, and its chain is still walked.
    if (!longRecords) ctx->Report("a record continues in another piece, but the file has no long records", address);
    std::set<uint32_t> chain;
    for (uint32_t next = first.next; next != 0;) {
      const auto it = ctx->pieces.find(next);
      if (it == ctx->pieces.end()) {
        ctx->Report("continuation address " + Hex(next) + " holds no readable piece", address);
        break;
      }
      if (!it->second.continuation) {
        ctx->Report("continuation " + Hex(next) + " lacks the continuation mark (bit 7 of its first byte)", address);
        break;
      }
      // The chain set finds a loop within one record's chain; the reached set finds a piece shared
      // by two records.
      if (!chain.insert(next).second) {
        ctx->Report("the continuation chain comes back to " + Hex(next), address);
        break;
      }
      if (!reached.insert(next).second) {
        ctx->Report("continuation piece " + Hex(next) + " belongs to two records", address);
        break;
      }
      // A key mismatch is reported, but the walk goes on, since the link itself is sound.
      if (!SameExternalKey(first.image, it->second.image, x)) {
        ctx->Report("continuation piece " + Hex(next) + " does not repeat the record's external key", address);
      }
      next = it->second.next;
    }
  }
  // Any marked piece not reached by some chain is an orphan.
  for (const auto& [address, piece] : ctx->pieces) {
    if (piece.continuation && reached.count(address) == 0) ctx->Report("continuation piece that no record reaches", address);
  }
}

}  // namespace qln::tools::check
