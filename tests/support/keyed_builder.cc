/*
 * Builds a first-format keyed file entirely in memory and writes it out in one go. BuildKeyedFile
 * starts from the creator's empty image and has Builder store the dictionary records and then each
 * record's pieces. It then builds one index tree per key bottom-up from sorted entries and can
 * encipher index and data blocks with a key taken from an access record. The check bytes are set
 * only after the last header change. Builder appends every block at the end-of-file address kept
 * in the header, so blocks lie in the order they are asked for.
 */
#include "support/keyed_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "codec/access_record.h"
#include "codec/cipher.h"
#include "codec/run_length.h"
#include "codec/zlib_loader.h"
#include "common/bytes.h"
#include "keys/index_tree.h"
#include "keyed/key_table.h"
#include "keyed/keyed_format.h"

namespace qln::testing {

namespace {

using namespace qln::keyed;

struct Builder {
  std::vector<uint8_t> image;
  int32_t blockSize = 0;
  // False selects the slot format, where each record takes a whole record area and blocks are
  // aligned to kSlotFormatAlignment.
  bool blockFormat = true;
  // The design's external key length, the number of key bytes each piece reserves after its first
  // byte.
  int32_t x = 0;
  int32_t maxRecord = 0;
  uint8_t recordFlags = 0;
  uint32_t dataBlock = 0;  // the data block being filled
  // The first coding problem, checked only once the whole image is built.
  std::string error;

  uint8_t* header() { return image.data(); }
  // Addresses are byte offsets into the image.
  uint8_t* At(uint32_t address) { return image.data() + address; }

  uint32_t EndOfFileNow() { return EndOfFile(header()); }

  // Appends a block (slot format: on a 512-byte boundary) and marks it in the space map.
  uint32_t NewBlock(uint8_t type) {
    uint32_t address = EndOfFileNow();
    // Example: with an alignment of 512, an end of 1300 rounds up to 1536. The resize below
    // zero-fills the gap.
    if (!blockFormat) address = (address + kSlotFormatAlignment - 1) / kSlotFormatAlignment * kSlotFormatAlignment;
    image.resize(address + static_cast<size_t>(blockSize), 0);
    At(address)[kBlockType] = type;
    PutBE32(At(address) + kBlockOwnAddress, address);
    PutBE32(header() + kHeaderEndOfFile, address + static_cast<uint32_t>(blockSize));
    if (blockFormat) {
      // The space map records each new block's type, except that a data block is marked as having
      // room.
      At(kFirstBlockOffset)[SpaceMapStateIndex(address, blockSize, 0)] = type == kBlockData ? kStateDataWithRoom : type;
    }
    // Slotted blocks start with everything but the overhead free.
    if (type == kBlockData || type == kBlockDictionary) PutBE16(At(address) + kSlotFreeBytes, static_cast<uint16_t>(blockSize - kSlottedOverhead));
    return address;
  }

  // Stores `bytes` in a new slot of a slotted block of `type`, starting a new block when it does not
  // fit; returns block address + slot.
  uint32_t PutInSlot(uint32_t* current, uint8_t type, const std::vector<uint8_t>& bytes) {
    // The 2 extra bytes are the new slot's directory entry.
    const auto need = static_cast<int32_t>(bytes.size()) + 2;
    if (*current == 0 || SlotFreeBytes(At(*current)) < need || SlotCount(At(*current)) == kMaxSlot) {
      *current = NewBlock(type);
    }
    uint8_t* block = At(*current);
    const int32_t slot = SlotCount(block) + 1;
    // Slots are numbered from 1. The directory grows upward from the overhead and pieces grow
    // downward, so lowest is where the free area ends and the new piece is placed just below it.
    const int32_t lowest = kSlottedOverhead + 2 * (slot - 1) + SlotFreeBytes(block);
    const int32_t start = lowest - static_cast<int32_t>(bytes.size());
    std::memcpy(block + start, bytes.data(), bytes.size());
    block[kSlotCount] = static_cast<uint8_t>(slot);
    // The directory entry holds the piece's offset from kSlotBase, not from the block's start.
    PutBE16(block + SlotDirectoryOffset(slot), static_cast<uint16_t>(start - kSlotBase));
    PutBE16(block + kSlotFreeBytes, static_cast<uint16_t>(SlotFreeBytes(block) - need));
    // A record's address is its block's address plus the slot number.
    return *current + static_cast<uint32_t>(slot);
  }

  // The stored form of one piece's data (compressed when the file asks for it).
  std::vector<uint8_t> StoredData(const std::string& data) {
    std::vector<uint8_t> out(data.begin(), data.end());
    // When both coding flags are set, zlib is used.
    if ((recordFlags & kRecordZlib) != 0) {
      std::vector<uint8_t> code(data.size() + 64);
      const int32_t n = ZlibCompress(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size()),
                                     code.data(), static_cast<int32_t>(code.size()));
      // A negative zlib result records the error and leaves an empty code. Building goes on, and
      // the error is returned at the end without writing the file.
      if (n < 0) error = "zlib is not available";
      code.resize(static_cast<size_t>(std::max(n, 0)));
      return code;
    }
    if ((recordFlags & kRecordRunLength) != 0) {
      std::vector<uint8_t> code(data.size() + 1);
      const int32_t n = RunLengthEncode(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size()),
                                        code.data());
      if (n < 0) {
        // When run-length coding fails, the data is stored raw behind a marker byte.
        code.assign(1, kRunLengthRawMarker);
        code.insert(code.end(), data.begin(), data.end());
      } else {
        code.resize(static_cast<size_t>(n));
      }
      return code;
    }
    return out;
  }

  std::vector<uint8_t> Piece(const std::string& externalKey, bool continuation, const std::string& data,
                             uint32_t next) {
    // Layout: a byte with the key length and continuation mark, x key bytes, a 2-byte stored
    // length, the data, and a 4-byte next address when there is one. Example: x = 8 and 5 data
    // bytes with no next give 16 bytes.
    std::vector<uint8_t> piece(static_cast<size_t>(x + 3), 0);
    piece[0] = static_cast<uint8_t>(externalKey.size() | (continuation ? kContinuationPieceMark : 0));
    // A key longer than x is cut to x bytes, while the first byte still holds its full length.
    std::memcpy(piece.data() + 1, externalKey.data(), std::min<size_t>(externalKey.size(), static_cast<size_t>(x)));
    // Slot-format data is never coded.
    const std::vector<uint8_t> stored = blockFormat ? StoredData(data) : std::vector<uint8_t>(data.begin(), data.end());
    PutBE16(piece.data() + x + 1, static_cast<uint16_t>(stored.size() | (next != 0 ? kContinuationFollows : 0)));
    piece.insert(piece.end(), stored.begin(), stored.end());
    if (next != 0) {
      piece.resize(piece.size() + 4);
      PutBE32(piece.data() + piece.size() - 4, next);
    }
    return piece;
  }

  // Stores a record (in pieces of at most the maximum record length); returns its address.
  uint32_t PutRecord(const BuiltRecord& record) {
    // In the slot format, each record takes one area of RecordBufferSize bytes at the end of the
    // file in a single piece; a longer piece is cut to the area.
    if (!blockFormat) {
      const uint32_t address = EndOfFileNow();
      const int32_t slot = RecordBufferSize(header());
      image.resize(address + static_cast<size_t>(slot), 0);
      const std::vector<uint8_t> piece = Piece(record.externalKey, false, record.data, 0);
      std::memcpy(At(address), piece.data(), std::min(piece.size(), static_cast<size_t>(slot)));
      PutBE32(header() + kHeaderEndOfFile, address + static_cast<uint32_t>(slot));
      return address;
    }
    std::vector<std::string> chunks;
    // BuildKeyedFile calls this only when maxRecord > 0, so the step is positive. Empty data still
    // yields one chunk.
    for (size_t at = 0; at < record.data.size() || chunks.empty(); at += static_cast<size_t>(maxRecord)) {
      chunks.push_back(record.data.substr(at, static_cast<size_t>(maxRecord)));
    }
    uint32_t next = 0;
    for (size_t i = chunks.size(); i-- > 0;) {
      // Pieces are placed last to first so each one can name the next. Every chunk after the first
      // is marked as a continuation, and the first chunk's address is returned.
      next = PutInSlot(&dataBlock, kBlockData, Piece(record.externalKey, i > 0, chunks[i], next));
    }
    return next;
  }

  // Writes one index node of `entries` (each the pointer and the key value) and returns its address.
  uint32_t PutNode(const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& entries, int32_t width) {
    const uint32_t address = NewBlock(kBlockIndex);
    uint8_t* node = At(address);
    // The entry count is stored in a single byte.
    node[kNodeCount] = static_cast<uint8_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      // Each entry is a 4-byte pointer followed by width + 1 key bytes at kEntryKeyLength.
      uint8_t* e = node + kNodeEntries + i * static_cast<size_t>(NodeEntrySize(width));
      PutBE32(e, static_cast<uint32_t>(entries[i].first));
      std::memcpy(e + kEntryKeyLength, entries[i].second.data(), static_cast<size_t>(width) + 1);
    }
    return address;
  }

  // Builds a tree over sorted (pointer, value) leaf entries and returns its root.
  uint32_t PutTree(std::vector<std::pair<int32_t, std::vector<uint8_t>>> level, int32_t width, int32_t perLeaf,
                   int32_t perInner) {
    // The leaf level ends in an end marker with pointer 0. Since each parent takes its chunk's
    // last value, the marker's value rises to the last entry of every level.
    std::vector<uint8_t> endMarker(static_cast<size_t>(width) + 1, kEndMarkerKeyByte);
    level.emplace_back(0, endMarker);
    int32_t per = perLeaf;
    for (;;) {
      std::vector<std::pair<int32_t, std::vector<uint8_t>>> parents;
      // Example: 5 entries plus the marker, with 4 per node, give leaves of 4 and 2 entries and
      // then a single parent, which is the root. With no records, one leaf holding only the marker
      // is the root.
      for (size_t at = 0; at < level.size(); at += static_cast<size_t>(per)) {
        const size_t end = std::min(level.size(), at + static_cast<size_t>(per));
        std::vector<std::pair<int32_t, std::vector<uint8_t>>> chunk(level.begin() + static_cast<std::ptrdiff_t>(at),
                                                                     level.begin() + static_cast<std::ptrdiff_t>(end));
        const uint32_t node = PutNode(chunk, width);
        // A parent entry holds the node's address and the highest value in that node.
        parents.emplace_back(static_cast<int32_t>(node), chunk.back().second);
      }
      if (parents.size() == 1) return static_cast<uint32_t>(parents[0].first);
      level = std::move(parents);
      per = perInner;
    }
  }

  void PutDictionary(const std::vector<std::string>& payloads) {
    uint32_t block = 0;
    std::vector<uint32_t> addresses;
    for (const std::string& payload : payloads) {
      std::vector<uint8_t> record(kDictionaryPayload, 0);
      // The length field counts the dictionary header bytes together with the payload.
      PutBE16(record.data() + kDictionaryLength, static_cast<uint16_t>(payload.size() + kDictionaryPayload));
      record.insert(record.end(), payload.begin(), payload.end());
      addresses.push_back(PutInSlot(&block, kBlockDictionary, record));
    }
    // The links are written only after every record is placed, since each record needs both
    // neighbours' addresses. They form a doubly linked list that ends in 0 on both sides.
    for (size_t i = 0; i < addresses.size(); ++i) {
      const uint32_t a = addresses[i];
      uint8_t* record = At(RecordBlock(a)) + kSlotBase + SlotPieceOffset(At(RecordBlock(a)), RecordSlot(a));
      PutBE32(record + kDictionaryNext, i + 1 < addresses.size() ? addresses[i + 1] : 0);
      PutBE32(record + kDictionaryPrevious, i > 0 ? addresses[i - 1] : 0);
    }
    // The header points at the first dictionary record; with no payloads it is left untouched.
    if (!addresses.empty()) PutBE32(header() + kHeaderDictionaryHead, addresses[0]);
  }

  // Enciphers every index and data block as the access record asks.
  void Encipher(const std::string& payload) {
    uint8_t key[16];
    // Field 1 "EXT" (4 bytes with its length), an empty field 2 (1 byte), then field 3: its length,
    // the protection level and the scrambled password, which is the key text.
    const auto* element = reinterpret_cast<const uint8_t*>(payload.data()) + 5;
    // Field 3's length counts the level byte as well, hence the -1. The key is cut to 16 bytes,
    // and an empty password gives a key of length 0.
    const int32_t length = std::min<int32_t>(element[0] - 1, sizeof key);
    // The key starts two bytes into field 3, after its length and level bytes.
    std::memcpy(key, element + 2, static_cast<size_t>(std::max(length, 0)));
    RecordCipher cipher{};
    SetupRecordCipher(cipher, key, static_cast<size_t>(length));
    // Every whole block from kFirstBlockOffset is visited, but only index and data blocks are
    // enciphered, and only from kCipherStart on.
    for (uint32_t a = kFirstBlockOffset; a + static_cast<uint32_t>(blockSize) <= image.size(); a += static_cast<uint32_t>(blockSize)) {
      const uint8_t type = At(a)[kBlockType];
      if (type == kBlockIndex || type == kBlockData) EncipherRecord(cipher, At(a) + kCipherStart, static_cast<size_t>(blockSize - kCipherStart));
    }
  }
};

}  // namespace

// The payload is a counted "EXT" field, an empty field 2, field 3 with the level and scrambled
// password, and a counted 2-byte check, high byte first. Encipher reads the key back from this
// layout.
std::string AccessRecordPayload(uint8_t level, const std::string& password, uint32_t creationTime) {
  std::string element(1, static_cast<char>(level));
  std::vector<uint8_t> scrambled(password.size());
  ScramblePassword(reinterpret_cast<const uint8_t*>(password.data()), password.size(), scrambled.data());
  element.append(scrambled.begin(), scrambled.end());
  uint8_t created[4];
  PutBE32(created, creationTime);
  // The check covers field 3 and the big-endian creation time; the time itself is not stored in
  // the payload.
  const uint16_t check =
      AccessRecordCheck(reinterpret_cast<const uint8_t*>(element.data()), static_cast<uint8_t>(element.size()), created);
  std::string payload;
  payload += '\x03';
  payload += "EXT";
  payload += '\x00';  // field 2: no access level
  payload += static_cast<char>(element.size());
  payload += element;
  payload += '\x02';
  payload += static_cast<char>(check >> 8);
  payload += static_cast<char>(check & 0xFF);
  return payload;
}

// Limiting entries per node lets even a few records build a tree of several levels.
BuildOptions SmallNodes(int32_t entries) {
  BuildOptions options;
  options.entriesPerLeaf = entries;
  options.entriesPerInner = entries;
  return options;
}

std::string BuildKeyedFile(const std::string& path, const tools::KeyedFileDesign& design,
                           const std::vector<BuiltRecord>& records, const BuildOptions& options, BuiltFile* built) {
  Builder b;
  // The creator's empty image supplies the header, the key table and the first blocks; any problem
  // it reports is returned at once.
  std::string problem = tools::BuildEmptyKeyedFile(design, &b.image);
  if (!problem.empty()) return problem;
  b.blockSize = BlockSize(b.header());
  b.blockFormat = design.blockFormat;
  b.x = design.externalKeyLength;
  b.maxRecord = design.maxRecordLength;
  b.recordFlags = b.header()[kHeaderRecordFlags];
  if (!b.blockFormat) {
    PutBE32(b.header() + kHeaderFreeBlockChain, 0);  // the builder puts index blocks anywhere
  }

  uint8_t table[kKeyTableMaxBytes];
  // The key table may go on past the header at kKeyTableContinuationOffset; both parts are
  // gathered into one table before parsing.
  const int32_t tableSize = CollectKeyTable(b.header(), b.header() + kKeyTableContinuationOffset, table);
  std::vector<KeyDefinition> keys;
  if (ParseKeyTable(table, tableSize, b.x, &keys) != 0) return "the key table does not parse";
  const KeyLayout layout{HasLengthPrefixedFields(b.header()), SeparatorCharacter(b.header()),
                         (b.header()[kHeaderFormatFlags] & kFormatPaddedKeys) != 0};

  if (!options.dictionary.empty()) b.PutDictionary(options.dictionary);
  BuiltFile result;
  // With no positive maximum record length, no data is stored and each record's address is 0.
  for (const BuiltRecord& record : records) result.addresses.push_back(b.maxRecord > 0 ? b.PutRecord(record) : 0);

  for (size_t k = 0; k < keys.size(); ++k) {
    const KeyDefinition& key = keys[k];
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> entries;
    for (size_t i = 0; i < records.size(); ++i) {
      // Key values come only from the first maxRecord bytes, the part the first piece holds; a
      // negative maximum gives empty data.
      const std::string& data = records[i].data.substr(0, static_cast<size_t>(std::max(b.maxRecord, 0)));
      const RecordView view{reinterpret_cast<const uint8_t*>(records[i].externalKey.data()),
                            static_cast<int32_t>(records[i].externalKey.size()),
                            reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size())};
      // Duplicate keys take the record's serial i + 1 as their suffix, which matches the serial
      // counter set below; other keys take the record's address.
      const uint32_t suffix = key.duplicates ? static_cast<uint32_t>(i + 1) : result.addresses[i];
      std::vector<uint8_t> value(kKeyValueCapacity, 0);
      bool isNull = false;
      if (BuildKeyValue(key, layout, view, key.hasSuffix ? &suffix : nullptr, value.data(), kKeyValueCapacity, &isNull) != 0) {
        return "a key value does not build";
      }
      // A record whose key value is null gets no entry in that key's tree.
      if (isNull) continue;
      // The value is trimmed to the width + 1 bytes that PutNode copies.
      value.resize(static_cast<size_t>(key.storedLength) + 1);
      // Leaf entries hold the record address negated, while the inner entries PutTree makes hold
      // positive node addresses.
      entries.emplace_back(-static_cast<int32_t>(result.addresses[i]), value);
    }
    std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& c) {
      return CompareKeyValues(a.second.data(), c.second.data(), key.storedLength) < 0;
    });
    // A node holds as many entries as fit in a block unless the options set a smaller number.
    const int32_t capacity = NodeCapacity(b.blockSize, key.storedLength);
    const int32_t perLeaf = options.entriesPerLeaf > 0 ? options.entriesPerLeaf : capacity;
    const int32_t perInner = options.entriesPerInner > 0 ? options.entriesPerInner : capacity;
    const uint32_t root = b.PutTree(entries, key.storedLength, perLeaf, perInner);
    SetRoot(b.header(), static_cast<int32_t>(k), root);
    result.roots.push_back(root);
    // With duplicate keys, the serial counter is left at the last serial handed out, the number of
    // records.
    if (key.duplicates) PutBE32(b.header() + kHeaderSerialCounter, static_cast<uint32_t>(records.size()));
  }
  PutBE32(b.header() + kHeaderRecordCount, static_cast<uint32_t>(records.size()));
  if (options.encipher) {
    // The key is read from the first dictionary payload that starts with the counted "EXT" field.
    const auto access = std::find_if(options.dictionary.begin(), options.dictionary.end(),
                                     [](const std::string& e) { return e.rfind("\x03" "EXT", 0) == 0; });
    if (access == options.dictionary.end()) return "enciphering needs an access record in the dictionary";
    b.Encipher(*access);
  }
  // The check bytes are set after the last header change. A coding error found by then still stops
  // the file from being written.
  StoreCheckBytes(b.header());
  if (!b.error.empty()) return b.error;

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.image.data()), static_cast<std::streamsize>(b.image.size()));
  // A stream that failed to open or write returns an error, and *built is left unset.
  if (!out) return "cannot write " + path;
  if (built != nullptr) *built = result;
  return "";
}

}  // namespace qln::testing
