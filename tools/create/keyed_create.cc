/*
 * Checks a KeyedFileDesign and turns it into the bytes of an empty file of the first keyed format,
 * then writes them to a path that must not exist yet. EncodeKeyTable checks each key's segments
 * and packs them into table entries. BuildEmptyKeyedFile first checks the header-level fields and
 * then calls EncodeKeyTable. It then fills the header, splits the key table between the header and
 * its continuation area, and sets up the first block for the block or slot layout. CreateKeyedFile
 * builds the image and hands it to WriteNewFile. Every step reports failure as text, with ""
 * meaning success.
 */
#include "create/keyed_create.h"
#include "create/new_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "common/bytes.h"
#include "keys/key_model.h"
#include "keyed/keyed_format.h"
#include "platform/platform.h"

namespace qln::tools {

namespace {

using namespace qln::keyed;

// Cap on the sum of all segment lengths over all keys. EncodeKeyTable checks it only after every
// segment is encoded.
constexpr int32_t kMaxKeyTableKeyBytes = 240;

// The length's upper bound is kSegmentLengthMask because PutSegment stores the length in the same
// byte as the descending bit. A length of 0 is rejected. The source and the flags are not checked
// here.
std::string CheckSegment(const SegmentDesign& segment, size_t key) {
  const std::string where = "key " + std::to_string(key) + ": ";
  if (segment.length < 1 || segment.length > kSegmentLengthMask) return where + "segment length must be 1 to 127";
  if (segment.offset > kMaxSegmentOffset) return where + "segment offset must be at most 3829";
  return "";
}

void PutSegment(std::vector<uint8_t>* entries, const SegmentDesign& segment, size_t key) {
  // The high nibble holds bits 8 to 11 of the offset and the low nibble only the low four bits of
  // the key index. For example, offset 0x1A3 in key 2 gives 0x12 here and 0xA3 two bytes later.
  entries->push_back(static_cast<uint8_t>(((segment.offset >> 8) & 0x0F) << 4 | (key & 0x0F)));
  entries->push_back(segment.source);
  entries->push_back(static_cast<uint8_t>(segment.offset & 0xFF));
  entries->push_back(static_cast<uint8_t>(segment.length | (segment.descending ? kSegmentDescending : 0)));
  // Only segments with flags or a null character get the extra run: a marker, the flags low byte
  // first, then the null character.
  if (segment.flags != 0 || segment.nullCharacter != 0) {
    entries->push_back(kKeyEntryExtension);
    entries->push_back(static_cast<uint8_t>(segment.flags & 0xFF));
    entries->push_back(static_cast<uint8_t>(segment.flags >> 8));
    entries->push_back(segment.nullCharacter);
  }
}

uint8_t FormatFlags(const KeyedFileDesign& design, size_t tableBytes) {
  uint8_t flags = design.blockFormat ? kNewFileFormatFlags : kNewSlotFileFormatFlags;
  // The size is measured on the entries as passed in, before the end entry and the padding are
  // added.
  if (tableBytes > static_cast<size_t>(kKeyTableHeaderBytes)) flags |= kFormatKeyTableContinued;
  if (design.paddedKeys) flags |= kFormatPaddedKeys;
  if (design.separator >= 0) flags |= kFormatOwnSeparator;
  // The no-separator bit is set independently of the own-separator bit, so a design can carry
  // both.
  if (design.lengthPrefixedFields) flags |= kFormatNoSeparator;
  return flags;
}

uint8_t RecordFlags(const KeyedFileDesign& design) {
  uint8_t flags = 0;
  if (design.compression == Compression::kRunLength) flags |= kRecordRunLength;
  if (design.compression == Compression::kZlib) flags |= kRecordZlib;
  if (design.longRecords) flags |= kRecordLongRecords;
  return flags;
}

}  // namespace

// On failure, entries may still hold the segments encoded before the problem was found. The size
// limit leaves room for one more kKeyEntrySize entry, which BuildEmptyKeyedFile fills with the end
// entry.
std::string EncodeKeyTable(const KeyedFileDesign& design, std::vector<uint8_t>* entries) {
  entries->clear();
  if (design.keys.empty()) return "a file needs at least one key";
  if (design.keys.size() > static_cast<size_t>(kMaxKeys)) return "a file has at most 16 keys";
  int32_t keyBytes = 0;
  for (size_t k = 0; k < design.keys.size(); ++k) {
    if (design.keys[k].segments.empty()) return "key " + std::to_string(k) + " has no segment";
    for (const SegmentDesign& segment : design.keys[k].segments) {
      const std::string problem = CheckSegment(segment, k);
      if (!problem.empty()) return problem;
      keyBytes += segment.length;
      PutSegment(entries, segment, k);
    }
  }
  // Each segment can be valid on its own yet fail here: three 100-byte segments add up to 300.
  if (keyBytes > kMaxKeyTableKeyBytes) return "the key lengths add up to more than 240 bytes";
  if (entries->size() > static_cast<size_t>(kKeyTableMaxBytes) - kKeyEntrySize) {
    return "the key table needs more than 95 entries";
  }
  return "";
}

std::string BuildEmptyKeyedFile(const KeyedFileDesign& design, std::vector<uint8_t>* image) {
  if (design.blockSizeCode > kMaxBlockSizeCode) return "the block size code must be 0 to 30";
  if (design.maxRecordLength < 0) return "the maximum record length must not be negative";
  if (design.externalKeyLength < 0 || design.externalKeyLength > 127) return "the external key length must be 0 to 127";
  if (design.separator > 255) return "the separator must be one byte";
  // The extent size must cover the header area plus two blocks of the size the code selects, and
  // extents are allowed only in the block format.
  if (design.extentFileSize != 0 && (!design.blockFormat || design.extentFileSize < static_cast<uint32_t>(kFirstBlockOffset + 2 * BlockSizeFromCode(design.blockSizeCode)))) {
    return "extent files need the block format and room for at least two blocks";
  }
  std::vector<uint8_t> table;
  const std::string problem = EncodeKeyTable(design, &table);
  if (!problem.empty()) return problem;

  const int32_t blockSize = BlockSizeFromCode(design.blockSizeCode);
  // One zero-filled buffer holds the header area and the first block, so every field not set below
  // stays 0.
  image->assign(static_cast<size_t>(kFirstBlockOffset + blockSize), 0);
  uint8_t* header = image->data();
  std::memcpy(header, kMagicPrimary, kMagicLength);
  PutBE16(header + kHeaderMaxRecordLength, static_cast<uint16_t>(design.maxRecordLength));
  PutBE32(header + kHeaderMaxRecordCount, design.maxRecords);
  PutBE16(header + kHeaderExternalKeyLength, static_cast<uint16_t>(design.externalKeyLength));
  PutBE32(header + kHeaderEndOfFile, static_cast<uint32_t>(kFirstBlockOffset + blockSize));
  // A creation time of 0 means the current time, truncated to 32 bits.
  const auto created = design.creationTime != 0 ? design.creationTime : static_cast<uint32_t>(std::time(nullptr));
  PutBE32(header + kHeaderCreationTime, created);
  header[kHeaderBlockSizeCode] = design.blockSizeCode;
  header[kHeaderFormatFlags] = FormatFlags(design, table.size());
  header[kHeaderFillPercent] = design.fillPercent;
  // The default separator (-1) is stored as 0, and FormatFlags leaves the own-separator flag clear
  // for it.
  header[kHeaderSeparator] = design.separator >= 0 ? static_cast<uint8_t>(design.separator) : 0;
  header[kHeaderRecordFlags] = RecordFlags(design);
  table.push_back(kKeyEntryEnd);
  // The end entry is padded with zeros to a whole entry; with 4-byte entries, 13 bytes round up to
  // 16.
  table.resize((table.size() + kKeyEntrySize - 1) / kKeyEntrySize * kKeyEntrySize, 0);
  const size_t inHeader = std::min(table.size(), static_cast<size_t>(kKeyTableHeaderBytes));
  std::memcpy(header + kHeaderKeyTable, table.data(), inHeader);
  // Table bytes beyond the header's room go to the continuation area, and FormatFlags has already
  // marked that case.
  if (table.size() > inHeader) std::memcpy(header + kKeyTableContinuationOffset, table.data() + inHeader, table.size() - inHeader);
  StoreCheckBytes(header);

  uint8_t* first = image->data() + kFirstBlockOffset;
  if (design.blockFormat) {
    first[kBlockType] = kBlockSpaceMap;
    PutBE32(first + kBlockOwnAddress, kFirstBlockOffset);
    // The block-format first block is a space map whose first state entry marks the map's own
    // block.
    first[kSpaceMapStates] = kBlockSpaceMap;
  } else {
    // The slot format keeps the block at 512 as the first free block (for the first index block).
    first[kBlockType] = kBlockFree;
    PutBE32(first + kBlockOwnAddress, kFirstBlockOffset);
    PutBE32(header + kHeaderFreeBlockChain, kFirstBlockOffset);
  }
  if (design.extentFileSize != 0) {
    // Extent files in use: the main file's length at open is the size of every extent.
    header[kHeaderExtentMode] = 1;
    // This only grows the image, since the check above guarantees room for at least two blocks
    // after the header.
    image->resize(design.extentFileSize, 0);
  }
  return "";
}

std::string CreateKeyedFile(const std::string& path, const KeyedFileDesign& design) {
  std::vector<uint8_t> image;
  const std::string problem = BuildEmptyKeyedFile(design, &image);
  if (!problem.empty()) return problem;
  // The journal is removed only when the write succeeded, so a refused existing file keeps its
  // journal. The result of the removal is ignored.
  const std::string written = WriteNewFile(path, image);
  // A block journal left by an earlier file of this name belongs to that file.
  if (written.empty()) std::remove((path + keyed::kJournalSuffix).c_str());
  return written;
}

}  // namespace qln::tools
