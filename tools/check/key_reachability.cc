/*
 * Checks one key's leaf entries against the records. It indexes the entries by the record address
 * they name, and reports entries naming no record and, for unique keys, neighbouring entries equal
 * apart from their suffix. It then builds each record's key value and requires exactly one
 * matching entry, or none when the value is null. Equal values are caught only between neighbours,
 * so the leaf list must be in tree order.
 */
#include "check/key_reachability.h"

#include <cstring>

namespace qln::tools::check {

namespace {

// Whether `entry` is the value `built` stands for: the same value, or for a key whose entries carry a
// serial suffix the built value followed by 4 more bytes.
bool EntryMatches(const KeyDefinition& key, const uint8_t* entry, const uint8_t* built) {
  if (key.duplicates) {
    // For example, a built value of length 6 needs an entry of length 6 + kKeySuffixSize whose
    // first 6 key bytes match. The suffix bytes are not compared.
    return entry[0] == built[0] + kKeySuffixSize && std::memcmp(entry + 1, built + 1, built[0]) == 0;
  }
  return std::memcmp(entry, built, static_cast<size_t>(key.storedLength) + 1) == 0;
}

// Two neighbouring entries of a unique key with the same value apart from the suffix.
bool SameValueApartFromSuffix(const uint8_t* a, const uint8_t* b) {
  // Compares the lengths and the bytes before the suffix; a length shorter than the suffix never
  // matches.
  return a[0] == b[0] && a[0] >= kKeySuffixSize && std::memcmp(a + 1, b + 1, a[0] - kKeySuffixSize) == 0;
}

void CheckRecord(const ReachabilityInput& in, uint32_t address, const RecordImage& record,
                 const std::multimap<uint32_t, const LeafEntry*>& entries) {
  const KeyDefinition& key = *in.key;
  const int32_t k = in.keyNumber;
  RecordView view{};
  if (ViewRecordImage(record.image.data(), static_cast<int32_t>(record.image.size()), in.externalKeyLength, &view) != 0) {
    return;  // the pass that read the record reported it
  }
  uint8_t built[kKeyValueCapacity] = {};
  // Only keys that carry a suffix without duplicates get the record's suffix built into the value.
  const uint32_t* suffix = key.hasSuffix && !key.duplicates ? &record.suffix : nullptr;
  bool isNull = false;
  if (BuildKeyValue(key, *in.layout, view, suffix, built, kKeyValueCapacity, &isNull) != 0) {
    in.report("the key value of record " + Hex(address) + " cannot be built", 0, -1, k);
    return;
  }
  // In formats that enter every record in the primary key, a null primary value still needs its
  // entry.
  if (in.primaryEntryWhenNull && key.primary) isNull = false;
  const auto range = entries.equal_range(address);
  const auto count = std::distance(range.first, range.second);
  if (isNull) {
    if (count != 0) {
      in.report("record " + Hex(address) + " has a null key but an entry", range.first->second->block,
                range.first->second->entry, k);
    }
    return;
  }
  if (count == 0) {
    in.report("record " + Hex(address) + " is not reached", 0, -1, k);
    return;
  }
  // With several entries, only the first in the multimap's order is compared with the built value.
  if (count > 1) in.report("record " + Hex(address) + " has " + std::to_string(count) + " entries", 0, -1, k);
  const LeafEntry& entry = *range.first->second;
  if (!EntryMatches(key, entry.value.data(), built)) {
    in.report("the entry of record " + Hex(address) + " differs from the key value built from the record",
              entry.block, entry.entry, k);
  }
}

}  // namespace

void CheckKeyReachability(const ReachabilityInput& in) {
  const std::vector<LeafEntry>& leaves = *in.leaves;
  std::multimap<uint32_t, const LeafEntry*> byRecord;
  // The duplicate check applies to unique keys that carry a suffix or are not primary.
  const bool unique = in.key->unique && (in.key->hasSuffix || !in.key->primary);
  for (size_t i = 0; i < leaves.size(); ++i) {
    const LeafEntry& leaf = leaves[i];
    byRecord.emplace(leaf.record, &leaf);
    if (in.records->count(leaf.record) == 0) {
      in.report("entry points at " + Hex(leaf.record) + ", which holds no record", leaf.block, leaf.entry, in.keyNumber);
    }
    if (unique && i > 0 && SameValueApartFromSuffix(leaves[i - 1].value.data(), leaf.value.data())) {
      in.report("two records share a value of a unique key", leaf.block, leaf.entry, in.keyNumber);
    }
  }
  for (const auto& [address, record] : *in.records) CheckRecord(in, address, record, byRecord);
}

}  // namespace qln::tools::check
