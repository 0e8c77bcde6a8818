/*
 * Creates a new empty second-format keyed file from a design in two stages. CreateKeyed2File turns
 * each key design into a KeyDefinition, with the first key as the primary, checks the result
 * against the format's limits, fills the fixed header and writes the empty file image.
 * AddKeyDefinitions then reopens the file and stores one key definition record per key in the key
 * definitions chain, committing them together. If that stage fails, the new file is removed.
 */
#include "create/keyed2_create.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/errors.h"
#include "create/new_file.h"
#include "keyed2/block_store.h"
#include "keyed2/chain_records.h"
#include "keyed2/empty_file.h"
#include "keyed2/key_definitions.h"
#include "keyed2/keyed2_format.h"
#include "keys/key_model.h"
#include "platform/platform.h"

namespace qln::tools {

namespace {

using namespace qln::keyed2;

constexpr int32_t kMaxExternalKeyLength = 127;
constexpr int32_t kMaxRecordDataLength = 0x7FFF;

KeyDefinition DefinitionOf(const KeyDesign& design, bool primary) {
  KeyDefinition key{};
  key.primary = primary;
  uint32_t keyFlags = 0;
  for (const SegmentDesign& s : design.segments) {
    KeySegment segment{};
    // Source 0 takes the whole data, 255 the external key, and any other value names a field; for
    // example, source 3 reads field 3.
    segment.source = s.source == 0 ? SegmentSource::kWholeData
                     : s.source == 255 ? SegmentSource::kExternalKey
                                       : SegmentSource::kField;
    segment.fieldNumber = segment.source == SegmentSource::kField ? s.source : 0;
    segment.offset = s.offset;
    segment.length = s.length;
    segment.descending = s.descending;
    segment.flags = s.flags;
    segment.nullCharacter = s.nullCharacter;
    // Collects the flags of all segments, so a single segment carrying the duplicates or unique
    // flag decides it for the whole key.
    keyFlags |= s.flags;
    key.segments.push_back(segment);
  }
  // As in the first format's designs, a segment flag asks for duplicates (key 0) or uniqueness.
  key.duplicates = primary && (keyFlags & kSegmentDuplicates) != 0;
  // A primary key is unique unless it allows duplicates; an alternate key is unique only with the
  // unique flag.
  key.unique = primary ? !key.duplicates : (keyFlags & kSegmentUniqueAlternate) != 0;
  // Every alternate key has a suffix, and the primary key has one only when it allows duplicates.
  key.hasSuffix = !primary || key.duplicates;
  // Sets segmentWidth, which both CheckDesign and FillFixedHeader read, so the checks must come
  // after this.
  ComputeKeyWidths(&key);
  return key;
}

std::string CheckDesign(const KeyedFileDesign& design, const std::vector<KeyDefinition>& keys) {
  if (design.blockSizeCode < kMinBlockSizeCode || design.blockSizeCode > kMaxBlockSizeCode) {
    return "the second format needs blocks of 4 to 64 KiB (block size code 3 to 63)";
  }
  // The design must use the block format and no extent files.
  if (!design.blockFormat || design.extentFileSize != 0) return "the second format has no slot format or extent files";
  if (design.maxRecordLength < 0 || design.maxRecordLength > kMaxRecordDataLength) return "bad maximum record length";
  if (design.externalKeyLength < 0 || design.externalKeyLength > kMaxExternalKeyLength) {
    return "external key length must be 0 to 127";
  }
  if (keys.empty() || keys.size() > static_cast<size_t>(kMaxKeys)) return "a file has 1 to 255 keys";
  for (size_t k = 0; k < keys.size(); ++k) {
    const std::string where = "key " + std::to_string(k) + ": ";
    if (keys[k].segments.empty()) return where + "no segments";
    for (const KeySegment& segment : keys[k].segments) {
      if (segment.length < 1 || segment.length > 127) return where + "segment length must be 1 to 127";
    }
    if (keys[k].segmentWidth > kMaxSegmentSum) return where + "segments longer than 240 bytes together";
  }
  // Adds a constant 11 and two chain payloads to the largest data and the external key; the total
  // must fit a block minus the slotted overhead.
  const int32_t recordBytes = design.maxRecordLength + design.externalKeyLength + 11 + 2 * kChainPayload;
  if (recordBytes > BlockSizeFromCode(design.blockSizeCode) - kSlottedOverhead) return "records do not fit a block";
  return "";
}

void FillFixedHeader(const KeyedFileDesign& design, const std::vector<KeyDefinition>& keys, uint8_t* header) {
  std::memcpy(header + kHeaderMagic, kMagic, kMagicLength);
  PutBE16(header + kHeaderMaxRecordLength, static_cast<uint16_t>(design.maxRecordLength));
  PutBE64(header + kHeaderMaxRecordCount, design.maxRecords);
  PutBE16(header + kHeaderExternalKeyLength, static_cast<uint16_t>(design.externalKeyLength));
  // A creationTime of 0 means now; the current time is truncated to 32 bits.
  const uint32_t now = design.creationTime != 0 ? design.creationTime : static_cast<uint32_t>(std::time(nullptr));
  PutBE32(header + kHeaderCreationTime, now);
  header[kHeaderBlockSizeCode] = design.blockSizeCode;
  // Every new file carries the rebuilt-together option; the other options follow the design.
  uint8_t a = kOptionARebuiltTogether;
  if (design.paddedKeys) a |= kOptionAPaddedKeys;
  if (design.separator >= 0) a |= kOptionAOwnSeparator;
  if (design.lengthPrefixedFields) a |= kOptionANoSeparator;
  header[kHeaderOptionA] = a;
  uint8_t b = 0;
  if (design.compression == Compression::kRunLength) b |= kOptionBRunLength;
  if (design.compression == Compression::kZlib) b |= kOptionBZlib;
  if (design.longRecords) b |= kOptionBLongRecords;
  header[kHeaderOptionB] = b;
  // The separator byte is 0 when the design names no own separator.
  header[kHeaderSeparator] = static_cast<uint8_t>(design.separator >= 0 ? design.separator : 0);
  int32_t widest = 0;
  int32_t segments = 0;
  for (const KeyDefinition& key : keys) {
    widest = std::max(widest, key.segmentWidth);
    segments += static_cast<int32_t>(key.segments.size());
  }
  // The widest key's segment width plus 4, which fits a byte because CheckDesign caps segment
  // widths at kMaxSegmentSum; for example, a widest width of 20 stores 24.
  header[kHeaderKeyBufferBase] = static_cast<uint8_t>(widest + 4);
  header[kHeaderKeyCount] = static_cast<uint8_t>(keys.size());
  PutBE16(header + kHeaderSegmentCount, static_cast<uint16_t>(segments));
  header[kHeaderCreatedMark] = kCreatedMark;
}

// Adds the key definition records to the laid-out file in one committed operation.
std::string AddKeyDefinitions(const std::string& path, const std::vector<KeyDefinition>& keys) {
  platform::OpenFailure failure;
  const platform::FileDescriptor fd =
      platform::OpenFile(path, platform::FileAccess::ReadWrite, platform::FileSharing::DenyNone, &failure);
  if (fd == platform::kNoFile) return "cannot open the new file";
  // The first page is read as the header for InitStore; got is the number of bytes actually read.
  std::vector<uint8_t> header(static_cast<size_t>(kPageSize));
  const int64_t got = platform::ReadAt(fd, 0, header.data(), header.size());
  // PutChainRecord and Commit report failure by throwing RaisedError, which is caught below;
  // raiser is the handle passed to them.
  FileHandle raiser{};
  std::string problem;
  BlockStore store;
  if (got <= 0 || InitStore(&store, fd, header.data(), static_cast<size_t>(got), 8) != 0) {
    problem = "cannot read the new file";
  } else {
    try {
      for (size_t k = 0; k < keys.size(); ++k) {
        // Each key's definition is encoded with its index and an empty name string.
        const std::vector<uint8_t> record = EncodeKeyDefinition(static_cast<int32_t>(k), "", keys[k]);
        PutChainRecord(&raiser, &store, Chain::kKeyDefinitions, static_cast<int32_t>(k), record.data(),
                       static_cast<int32_t>(record.size()));
      }
      // One Commit after all the records, so the definitions are added together or not at all.
      Commit(&raiser, &store);
    } catch (const RaisedError& e) {
      problem = "error " + std::to_string(e.number) + " while adding the key definitions";
    }
  }
  // The descriptor is closed on every path once the open has succeeded.
  platform::CloseFile(fd);
  return problem;
}

}  // namespace

std::string CreateKeyed2File(const std::string& path, const KeyedFileDesign& design) {
  std::vector<KeyDefinition> keys;
  // Keeps the design's key order; index 0 becomes the primary key.
  for (size_t k = 0; k < design.keys.size(); ++k) keys.push_back(DefinitionOf(design.keys[k], k == 0));
  const std::string problem = CheckDesign(design, keys);
  if (!problem.empty()) return problem;
  uint8_t fixed[kFixedHeaderSize] = {};
  FillFixedHeader(design, keys, fixed);
  const std::string written = WriteNewFile(path, EmptyFileImage(fixed));
  if (!written.empty()) return written;
  const std::string added = AddKeyDefinitions(path, keys);
  if (!added.empty()) std::remove(path.c_str());  // a file without its key definitions is no file
  return added;
}

}  // namespace qln::tools
