// The verifier's reachability pass: every record must be reached from every key by exactly one entry
// whose value is the one the reader builds from the record (alternate keys with the record address as
// suffix; a primary key with duplicates compared without its serial suffix), a record whose alternate
// key is null has no entry in that key, and no entry points at something that is not a record.
// Unique alternate keys hold no two equal values.
#include <cstring>
#include <map>

#include "check/check_context.h"
#include "keys/index_tree.h"
#include "keyed/keyed_format.h"

namespace qln::tools::check {

namespace {

using namespace qln::keyed;

// Whether `entry` is the value `built` stands for: the same value, or for a key whose entries carry a
// serial suffix the built value followed by 4 more bytes.
bool EntryMatches(const KeyDefinition& key, const uint8_t* entry, const uint8_t* built) {
  if (key.duplicates) {
    return entry[0] == built[0] + kKeySuffixSize && std::memcmp(entry + 1, built + 1, built[0]) == 0;
  }
  return std::memcmp(entry, built, static_cast<size_t>(key.storedLength) + 1) == 0;
}

// Two neighbouring entries of a unique alternate key with the same value apart from the address.
bool SameValueApartFromSuffix(const uint8_t* a, const uint8_t* b) {
  return a[0] == b[0] && a[0] >= kKeySuffixSize && std::memcmp(a + 1, b + 1, a[0] - kKeySuffixSize) == 0;
}

void CheckRecordInKey(CheckContext* ctx, int32_t k, uint32_t address, const Piece& piece,
                      const std::multimap<uint32_t, const LeafEntry*>& entries) {
  const KeyDefinition& key = ctx->keys[static_cast<size_t>(k)];
  RecordView view{};
  if (ViewRecordImage(piece.image.data(), static_cast<int32_t>(piece.image.size()), ctx->externalKeyLength, &view) != 0) {
    return;  // the piece's own pass reported it
  }
  uint8_t built[kKeyValueCapacity] = {};
  const uint32_t* suffix = key.hasSuffix && !key.duplicates ? &address : nullptr;
  bool isNull = false;
  if (BuildKeyValue(key, ctx->layout, view, suffix, built, kKeyValueCapacity, &isNull) != 0) {
    ctx->Report("the key value of record " + Hex(address) + " cannot be built", 0, -1, k);
    return;
  }
  const auto range = entries.equal_range(address);
  const auto count = std::distance(range.first, range.second);
  if (isNull) {
    if (count != 0) ctx->Report("record " + Hex(address) + " has a null key but an entry", range.first->second->block, range.first->second->entry, k);
    return;
  }
  if (count == 0) {
    ctx->Report("record " + Hex(address) + " is not reached", 0, -1, k);
    return;
  }
  if (count > 1) ctx->Report("record " + Hex(address) + " has " + std::to_string(count) + " entries", 0, -1, k);
  const LeafEntry& entry = *range.first->second;
  if (!EntryMatches(key, entry.value.data(), built)) {
    ctx->Report("the entry of record " + Hex(address) + " differs from the key value built from the record",
                entry.block, entry.entry, k);
  }
}

void CheckKey(CheckContext* ctx, int32_t k) {
  const std::vector<LeafEntry>& leaves = ctx->leafEntries[static_cast<size_t>(k)];
  std::multimap<uint32_t, const LeafEntry*> byRecord;
  const KeyDefinition& key = ctx->keys[static_cast<size_t>(k)];
  const bool uniqueAlternate = !key.primary && key.unique;
  for (size_t i = 0; i < leaves.size(); ++i) {
    const LeafEntry& leaf = leaves[i];
    byRecord.emplace(leaf.record, &leaf);
    const auto piece = ctx->pieces.find(leaf.record);
    if (piece == ctx->pieces.end() || piece->second.continuation) {
      ctx->Report("entry points at " + Hex(leaf.record) + ", which holds no record", leaf.block, leaf.entry, k);
    }
    if (uniqueAlternate && i > 0 && SameValueApartFromSuffix(leaves[i - 1].value.data(), leaf.value.data())) {
      ctx->Report("two records share a value of a unique key", leaf.block, leaf.entry, k);
    }
  }
  for (const auto& [address, piece] : ctx->pieces) {
    if (!piece.continuation) CheckRecordInKey(ctx, k, address, piece, byRecord);
  }
}

}  // namespace

void CheckReachability(CheckContext* ctx) {
  if (ctx->maxRecordLength == 0) return;  // keys only: the entries are all there is
  for (size_t k = 0; k < ctx->keys.size(); ++k) CheckKey(ctx, static_cast<int32_t>(k));
}

}  // namespace qln::tools::check
