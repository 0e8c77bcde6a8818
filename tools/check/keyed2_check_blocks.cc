// The second-format verifier: every block the maps name, the slotted blocks' structure, the records,
// and the key definition and dictionary chains.
#include <algorithm>
#include <set>
#include <utility>

#include "check/keyed2_check_context.h"
#include "codec/record_code.h"
#include "keyed2/key_definitions.h"
#include "keyed2/keyed2_format.h"
#include "keys/slotted_block.h"

namespace qln::tools::check2 {

using namespace qln::keyed2;

namespace {

// The stored size of the piece at `start` of a block of `type`, 0 when its length field does not fit.
int32_t PieceSizeAt(const Context& c, const uint8_t* block, uint8_t type, int32_t start) {
  // Key definition and dictionary pieces are chain records, whose length field counts their whole
  // stored size, links included. A length below kChainPayload cannot even hold those links, so the
  // size is 0, which the caller reports as a record outside the used space.
  if (type != kBlockData) {
    if (start + kChainPayload > c.blockSize) return 0;
    const int32_t length = ChainLength(block + start);
    return length >= kChainPayload ? length : 0;  // shorter than its own links: no record
  }
  // Data pieces carry an external key of the file's fixed length x before their length field, so
  // the offsets of both the length and the data depend on x. The length word holds the data length
  // in its masked bits and a continuation flag, and PieceSize turns the two into the stored size.
  const int32_t x = ExternalKeyLength(c.header.data());
  if (start + PieceDataOffset(x) > c.blockSize) return 0;
  const uint16_t length = GetBE16(block + start + PieceLengthOffset(x));
  return PieceSize(x, length & kLengthMask, (length & kLengthContinues) != 0);
}

// Takes the data piece at `address` (its size checked) into the context: a record's image with its
// data expanded and its serial, or a continuation piece; and the link to the next piece.
void TakeDataPiece(Context& c, uint32_t address, const uint8_t* piece) {
  const uint8_t* header = c.header.data();
  const int32_t x = ExternalKeyLength(header);
  const uint16_t field = GetBE16(piece + PieceLengthOffset(x));
  const int32_t length = field & kLengthMask;
  const uint8_t* data = piece + PieceDataOffset(x);
  if ((field & kLengthContinues) != 0) {
    // The serial follows the data, and the next piece's address follows the serial. The link is
    // kept even when the file has no long records, so CheckContinuations still follows it after
    // this violation is reported.
    c.nextPiece[address] = GetBE32(data + length + kSerialSize);
    if (!HasLongRecords(header)) c.Add("a record continues in a file without long records", address);
  }
  // A continuation piece is only noted here, for CheckContinuations to match against the links. It
  // is not a record and gets no image.
  if ((piece[0] & kPieceContinuationMark) != 0) {
    c.continuationPieces.insert(address);
    return;
  }
  // The masked bits of the piece's first byte give this record's external key length, which may
  // not exceed the file's x.
  if ((piece[0] & kPieceKeyLengthMask) > x) c.Add("the record's external key is longer than the file's", address);
  const int32_t maxLength = MaxRecordLength(header);
  check::RecordImage record;
  record.suffix = GetBE32(data + length);
  // The image starts with the piece's own leading bytes, up to its data, and is then sized for the
  // largest record, so the expansion has room for maxLength bytes.
  record.image.assign(piece, piece + PieceDataOffset(x));
  record.image.resize(static_cast<size_t>(PieceDataOffset(x) + maxLength));
  int32_t expanded = length;
  if (IsCompressed(header)) {
    const bool zlib = (header[kHeaderOptionB] & kOptionBZlib) != 0;
    // The expander is given maxLength as its room. Its result is checked below: a negative value
    // or one above maxLength is reported as damage.
    expanded = ExpandRecordCode(zlib, data, length, record.image.data() + PieceDataOffset(x), maxLength);
  } else if (length <= maxLength) {
    std::copy(data, data + length, record.image.begin() + PieceDataOffset(x));
  }
  if (expanded < 0 || expanded > maxLength) {
    c.Add("the record's data is damaged or longer than the maximum record length", address);
    return;
  }
  // The image is trimmed to the expanded size and its length field is rewritten. For example, a
  // 40-byte compressed piece that expands to 120 bytes leaves an image whose length field reads
  // 120.
  record.image.resize(static_cast<size_t>(PieceDataOffset(x) + expanded));
  PutBE16(record.image.data() + PieceLengthOffset(x), static_cast<uint16_t>(expanded));
  c.records[address] = std::move(record);
}

// The slot directory and the pieces of one slotted block: the pieces tile the space below the free gap
// exactly. Returns the number of records that are not continuation pieces.
int32_t CheckSlots(Context& c, uint32_t logical, const uint8_t* block, uint8_t type) {
  const int32_t slots = SlotCount(block);
  const int32_t free = SlotFreeBytes(block);
  // The slot directory takes 2 bytes per slot after kSlottedOverhead, and the free gap follows it.
  // With 3 slots and 100 free bytes, the pieces must start at kSlottedOverhead + 106.
  const int32_t lowest = kSlottedOverhead + 2 * slots + free;
  // A block left with no slots must be freed rather than kept in a live state.
  if (slots == 0) c.Add("an empty slotted block is not freed", logical);
  if (lowest > c.blockSize) {
    c.Add("slot directory and free bytes pass the block's end", logical);
    return 0;
  }
  std::vector<std::pair<int32_t, int32_t>> pieces;  // start, size
  int32_t records = 0;
  for (int32_t slot = 1; slot <= slots; ++slot) {
    const int32_t offset = SlotPieceOffset(block, slot);
    // Offset 0 marks an emptied slot. Only an empty last slot breaks a rule, because that slot
    // could be dropped from the directory.
    if (offset == 0) {
      if (slot == slots) c.Add("a trailing empty slot is not dropped", logical, slot);
      continue;
    }
    const int32_t start = kSlotBase + offset;
    // PieceSizeAt reads the length field at start, so it is called only when start lies inside the
    // block.
    const int32_t size = start < c.blockSize ? PieceSizeAt(c, block, type, start) : 0;
    if (start < lowest || size <= 0 || start + size > c.blockSize) {
      c.Add("slot names a record outside the used space", logical, slot);
      continue;
    }
    pieces.emplace_back(start, size);
    if (type == kBlockData) TakeDataPiece(c, RecordAddress(logical, slot), block + start);
    // Only first pieces count as records; continuation pieces belong to records already counted.
    if (type == kBlockData && (block[start] & kPieceContinuationMark) == 0) ++records;
    // Chain records are gathered by block type so that WalkChain can tell whether its head reaches
    // every one of them.
    if (type != kBlockData) c.chainRecords[type].insert(RecordAddress(logical, slot));
  }
  // Sorted by start, the pieces must follow each other from lowest to the block's end with no gap
  // or overlap. The first mismatch ends the tiling check, but the record count is still returned.
  std::sort(pieces.begin(), pieces.end());
  int32_t at = lowest;
  for (const auto& [start, size] : pieces) {
    if (start != at) {
      c.Add("records overlap or leave a gap", logical);
      return records;
    }
    at = start + size;
  }
  if (at != c.blockSize) c.Add("records do not reach the block's end", logical);
  return records;
}

}  // namespace

void CheckSlottedBlocks(Context& c) {
  uint64_t records = 0;
  for (const auto& [logical, live] : c.live) {
    const std::vector<uint8_t> block = c.Read(live.physical);
    // A data block's state carries its free-space class in the bits of kGroupClassMask. Any other
    // live state is itself the block type expected.
    const uint8_t type = IsDataState(live.state) ? kBlockData : live.state;
    if (block.empty() || BlockType(block.data()) != type || BlockNumber(block.data()) != logical) {
      c.Add("the block the map names is not a block of its state and number", logical);
      continue;
    }
    // Index blocks are only counted here; the key pass walks their contents.
    if (type == kBlockIndex) {
      ++c.report->indexBlocks;
      continue;
    }
    if (type == kBlockData) {
      ++c.report->dataBlocks;
      // The class is recomputed from the block's free bytes and slot count, and must equal the
      // class bits of its map state.
      const int32_t cls = FreeSpaceClass(SlotFreeBytes(block.data()), SlotCount(block.data()), c.blockSize);
      if (cls != (live.state & kGroupClassMask)) c.Add("the map's free-space class is not the block's", logical);
    }
    records += static_cast<uint64_t>(CheckSlots(c, logical, block.data(), type));
  }
  // The sum is kept in 64 bits. It is narrowed for the report but compared with the header's count
  // at full width.
  c.report->recordsFound = static_cast<uint32_t>(records);
  if (records != RecordCount(c.header.data())) {
    c.Add("the header counts " + std::to_string(RecordCount(c.header.data())) + " records, the data blocks hold " +
          std::to_string(records));
  }
}

namespace {

// Walks one chain from its head; returns the payloads in chain order.
std::vector<std::vector<uint8_t>> WalkChain(Context& c, uint8_t type, uint32_t head, const std::string& name) {
  std::vector<std::vector<uint8_t>> payloads;
  std::set<uint32_t> visited;
  const std::set<uint32_t>& records = c.chainRecords[type];
  uint32_t previous = 0;
  // Address 0 ends the chain.
  for (uint32_t address = head; address != 0;) {
    // A link must name a record gathered for this chain type and not yet visited. Stopping at a
    // repeat keeps a looping chain from running forever.
    if (records.count(address) == 0 || !visited.insert(address).second) {
      c.Add(name + " chain: a link names no record of the chain, or loops", address);
      break;
    }
    // The address is a gathered chain record, so its block is live in the map and has already
    // passed the block checks.
    const std::vector<uint8_t> block = c.Read(c.live[AddressBlock(address)].physical);
    const int32_t start = kSlotBase + SlotPieceOffset(block.data(), AddressSlot(address));
    const uint8_t* record = block.data() + start;
    // The first record's backward link must be 0, and every later record's must name the record
    // before it.
    if (ChainPrevious(record) != previous) c.Add(name + " chain: a backward link is wrong", address);
    // The payload is the bytes after the links, up to the stored length; PieceSizeAt has already
    // rejected lengths shorter than the links.
    payloads.emplace_back(record + kChainPayload, record + ChainLength(record));
    previous = address;
    address = ChainNext(record);
  }
  // Gathered records that the walk never visited are unreachable. This is also reported when the
  // walk stops early.
  if (visited.size() != records.size()) c.Add(name + " chain: records in its blocks are not reached from its head");
  return payloads;
}

}  // namespace

void CheckChains(Context& c) {
  const uint8_t* header = c.header.data();
  const auto definitions = WalkChain(c, kBlockKeyDefinition, KeyDefinitionHead(header), "key definition");
  // Only the dictionary chain's links are checked; its payloads are not used.
  WalkChain(c, kBlockDictionary, DictionaryHead(header), "dictionary");
  if (definitions.size() != static_cast<size_t>(KeyCount(header))) {
    c.Add("the header counts " + std::to_string(KeyCount(header)) + " keys, the chain defines " +
          std::to_string(definitions.size()));
  }
  int32_t segments = 0;
  int32_t widest = 0;
  std::vector<KeyDefinition> keys;
  for (size_t k = 0; k < definitions.size(); ++k) {
    KeyDefinition key;
    std::string name;
    const auto& payload = definitions[k];
    // Each definition is decoded with its position in the chain. A failure is reported under key
    // number k + 1.
    if (DecodeKeyDefinition(payload.data(), static_cast<int32_t>(payload.size()), static_cast<int32_t>(k), &key,
                            &name) != 0) {
      c.Add("the key definition record is not readable", 0, -1, static_cast<int32_t>(k) + 1);
      continue;
    }
    segments += static_cast<int32_t>(key.segments.size());
    widest = std::max(widest, key.segmentWidth);
    keys.push_back(std::move(key));
  }
  // The keys are kept only when every counted key decoded. Otherwise c.keys stays empty, and
  // CheckKeyTrees skips the trees.
  if (keys.size() == static_cast<size_t>(KeyCount(header))) c.keys = std::move(keys);
  if (segments != GetBE16(header + kHeaderSegmentCount)) c.Add("header: the total segment count is wrong");
  // The header byte holds the widest key's segment width plus 4; a widest width of 12 must give
  // 16.
  if (widest + 4 != header[kHeaderKeyBufferBase]) c.Add("header: byte 53 is not the widest key's segments + 4");
}

}  // namespace qln::tools::check2
