// The verifiers' reachability rule, the same in both keyed formats: every record is reached from every
// key by exactly one leaf entry whose value is the one the reader builds from the record (keys that
// carry a suffix with the record's suffix; a primary key with duplicates compared without its serial
// suffix), a record whose alternate key is null has no entry in that key, no entry points at something
// that is not a record, and a unique key that carries a suffix holds no two equal values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "check/index_tree_walk.h"
#include "keys/key_model.h"

namespace qln::tools::check {

// A record as the key builder needs it: the image of its first piece, data expanded, and the suffix
// its keys carry (the first format's record address, the second format's serial).
struct RecordImage {
  std::vector<uint8_t> image;
  uint32_t suffix = 0;
};

struct ReachabilityInput {
  const KeyDefinition* key;
  int32_t keyNumber;              // counted from 0
  const KeyLayout* layout;
  int32_t externalKeyLength;
  bool primaryEntryWhenNull;      // the format enters every record in key 0, null value or not
  const std::map<uint32_t, RecordImage>* records;   // by record address
  const std::vector<LeafEntry>* leaves;             // the key's, in tree order
  // Reports a broken rule: what, node or record address, entry, key counted from 0.
  std::function<void(std::string, uint32_t, int32_t, int32_t)> report;
};

void CheckKeyReachability(const ReachabilityInput& in);

}  // namespace qln::tools::check
