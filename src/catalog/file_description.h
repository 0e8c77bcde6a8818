// What RMDescribeFile and RMDescribeIndex report, gathered per kind into one kind-neutral form: the
// counts and option bytes of the header, and the keys as the key model describes them. A kind adds a
// describer (a case in DescribeKind, which like api/open_routes.cc names the kinds) and everything else
// is shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "keys/key_model.h"
#include "qlnio.h"

namespace qln::catalog {

struct DescribedFile {
  uint64_t maxRecords = 0;
  uint64_t records = 0;
  uint64_t parameter = 0;
  bool hasCreationTime = false;
  uint32_t creationTime = 0;
  uint8_t firstOptions = 0;    // the two option bytes the format flags are built from
  uint8_t secondOptions = 0;
  uint32_t formatCode = 0;
  uint32_t blockSizeKiB = 0;
  bool hasOptionC = false;
  uint8_t optionC = 0;
  std::vector<KeyDefinition> keys;
  std::vector<std::string> keyNames;  // "" where a key has no stored name
  // The flags each key's description reports: a kind that stores flags per key gives them here; left
  // empty, a key reports the union of its segments' flags.
  std::vector<uint32_t> keyFlags;
};

// The file's description, or false for a kind that has none.
bool DescribeKind(FileHandle* h, DescribedFile* out);

// The format flags built from the two option bytes.
uint32_t FormatFlags(uint8_t first, uint8_t second);

void FillFileDescription(FileHandle* h, const DescribedFile& file, FileDescription* out);
// The key and segment records of RMDescribeIndex (its counting rules); false when firstKey is beyond
// the keys.
bool FillIndexDescription(const DescribedFile& file, int32_t firstKey, int32_t* keyCount, int32_t* segmentCount,
                          KeyDescription* keys, SegmentDescription* segments);

}  // namespace qln::catalog
