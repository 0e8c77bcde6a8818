// Key definition records of the second format (the payload of the 0xFD chain, keyed2_format.h) and
// the shared key model's KeyDefinition they describe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keys/key_model.h"

namespace qln::keyed2 {

// The record of key `number` (`name` at most 23 characters; key 0 is the primary key). The key flags
// follow from the definition: on key 0 the suffix bit with duplicates (both bits), on an alternate key
// the unique bit.
std::vector<uint8_t> EncodeKeyDefinition(int32_t number, const std::string& name, const KeyDefinition& key);

// Reads the record of key `number` into `key` (widths computed) and its name. Returns 0, or 5 when the
// record is too short for its segments, names another key, or describes a key this format cannot
// hold (a segment length 0 or above 127, a segment sum above 240, duplicates on key 0 without the
// suffix that tells them apart).
int32_t DecodeKeyDefinition(const uint8_t* payload, int32_t length, int32_t number, KeyDefinition* key,
                            std::string* name);

}  // namespace qln::keyed2
