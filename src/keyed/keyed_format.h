// On-disk layout of the first keyed file format. This header is the one place that knows where every
// field lives; everything else reads and writes through the named offsets and accessors below, which
// go through the byte helpers (no structure is ever cast over a buffer).
//
// All multi-byte integers are big-endian, except the update counter (header bytes 36..39) and binary
// serial fields inside records, which are little-endian.
//
// ---------------------------------------------------------------------------------------------------
// File
//
//   0 .. 255      header
//   256 .. 511    continuation of the key table (always present; read only with format flag 0x02)
//   512 ...       blocks of B = (header[240] + 1) * 1024 bytes; block n of extent e is at address
//                 512 + n * B + 256 * e. Because B is a multiple of 1024 the extent number comes back as
//                 ((address - 512) mod B) >> 8 and the low byte of a block address is always 0.
//
//   Record address: block format = data block address + slot (1..255) in the low byte;
//                   slot format  = file offset of the record's slot. Address 0 is "none" everywhere.
//
// ---------------------------------------------------------------------------------------------------
// Header (256 bytes)
//
//   +0    8  magic "[Radoro]" or "[Zuvori]"
//   +8    2  maximum record data length, signed (0 = keys only, no records)
//   +10   4  maximum number of records (0 = unlimited)
//   +14   4  number of records
//   +18   2  external key length X, signed (0 = none)
//   +20   4  reserved, zero
//   +24   4  block format: room hint (first space map that may describe a data block with room)
//            slot format:  head of the deleted-slot chain
//   +28   4  block format: free hint (first space map that may describe a free block)
//            slot format:  head of the free-block chain
//   +32   4  end of file: where the next block (slot format: next slot) is appended, current extent
//   +36   4  update counter, LITTLE-endian; bumped by every header write of a change
//   +40  64  sixteen roots, 4 bytes each: root index block of key k at 40 + 4k (0 = empty tree)
//   +104 128 key table, first 32 entries
//   +232  4  creation time (seconds since 1970); the file identity for sharing, password-check input
//   +236  4  reserved, not interpreted
//   +240  1  block size code (0..30): B = (code + 1) * 1024
//   +241  1  format flags (kFormat*)
//   +242  1  fill percentage of data blocks (10 in a new file)
//   +243  4  address of the first dictionary record (0 = none)
//   +247  1  separator character (only with kFormatOwnSeparator)
//   +248  1  extent mode: 0 one file < 2 GB; 1..254 extent files in use; 255 one file, 64-bit positions
//   +249  4  serial counter: the last serial number given out
//   +253  1  check byte: header[36] ^ header[38]
//   +254  1  check byte: header[37] ^ header[39]
//   +255  1  record flags (kRecord*)
//
// ---------------------------------------------------------------------------------------------------
// Key table: 4-byte entries, 32 at header bytes 104..231, continued by up to 64 more at 256..511 when
// format flag 0x02 is set; it ends at the first entry whose byte 0 is 255 (or at the end of the area).
//
//   segment entry (byte 0 not 254/255):   [0] offset bits 8..11 << 4 | key number (0..15)
//                                         [1] source: 0 data, 1..254 field number, 255 external key
//                                         [2] offset bits 0..7
//                                         [3] length (bits 0..6) | 0x80 descending
//   extension entry (byte 0 = 254), applies to the segment entry before it:
//                                         [1] segment flags, low byte   [2] segment flags, high byte
//                                         [3] null character (numeric segments: decimal places)
//   end entry: byte 0 = 255
//
// The segment model itself (flags, key building, caller-key conversion) lives in key_model.h; the
// table reader in key_table.h.
//
// ---------------------------------------------------------------------------------------------------
// Blocks: every block starts with   [0] type   [1..4] its own address (checked on every read)
//
//   Index block (type 254): the index node drawn in keys/index_node_format.h, except that on disk the
//     entry count is 16-bit at [4..5]; [4] doubles as the own address's low byte (always 0), so it is 0
//     on disk and a reader clears it before checking the address.
//
//   Space-map block (type 252, block format): each extent is cut into groups of G = B - 6 blocks whose
//     first block is the group's space map, at 512 + m * G * B (+ 256 * e).
//     [5]     0
//     [6...]  one state byte per block of the group (byte 6 is the map itself and holds 252):
//             0 free / not yet appended, 128 data block with room, 129 data block full,
//             251 / 252 / 254 the block's type
//
//   Data block (type 128) and dictionary block (type 251), slotted:
//     [5]     slot count n (0..255)
//     [6..7]  free bytes between the slot directory and the lowest piece
//     [6+2s]  slot s (1..255): offset of its piece counted from byte 6; 0 = empty slot
//     pieces are packed against the block's end, newest lowest; a new block has n = 0, free = B - 8.
//
//   Stored piece in a data block (X = external key length):
//     [0]         external-key length; bit 7 set = continuation piece (2nd and later piece of a record)
//     [1..X]      external key, zero-padded
//     [X+1..X+2]  data length, 15 bits; bit 15 = a continuation address follows the data
//     [X+3...]    data (compressed form when the record flags ask for it)
//     [+4]        continuation piece's record address, only with bit 15
//
//   Dictionary record (in a dictionary block; addressed as block + slot like a record):
//     +0 next record address   +4 previous record address   +8 length (payload + 10)   +10 payload
//     The chain starts at header[243] and is doubly linked, 0-terminated both ways.
//
//   Free block (type 0). Slot format: payload byte 6..9 = next free block (chain head at header[28]).
//
// ---------------------------------------------------------------------------------------------------
// Record image: how a record travels between the layers and, uncompressed, is stored
//
//   [0]          external-key length (0..X)
//   [1..X]       external key, zero-padded
//   [X+1..X+2]   data length (15 bits)
//   [X+3...]     data
//
//   record buffer = max(5, max record length + 3 + X + 4 (block format) + 1 (compressed));
//   in the slot format it is also the slot size.
//
// Slot format (format flag 0x01 clear): a record fills one slot holding its image (byte 0 at most
// 254). A deleted slot is 255 followed by the 4-byte negated address of the next deleted slot (0 =
// end; head at header[24]). Blocks begin on 512-byte boundaries.
//
// ---------------------------------------------------------------------------------------------------
// Record compression replaces a piece's data length and data:
//   run-length (record flag 0x01):  16-bit code length, then the code bytes; a first code byte of 241
//                                   means the raw data follows (written when the code would be longer)
//   zlib (record flag 0x40, wins):  16-bit length (top bit masked off when read), then the zlib output
//
// Extents:
//   mode 0    all addresses are extent 0 and are file offsets
//   mode 255  one file; address a of extent e lives at e * Z + (a - 256 * e), 64-bit positions
//   1..254    extent e (1..mode) is the file "<name>.%03d"; address a lives at a - 256 * e in it.
//             The extent file starts with a copy of the main file's first 512 bytes whose bytes 4..6
//             read "seg" (so 4..7 read "seg]"); a file whose bytes 4..7 read "lnk]" is a link whose
//             bytes 8..67 hold the path of the real extent file (links may chain).
//   Z = max(1, floor(0x7FFFEE00 / (G * B))) * G * B + 512 (0 in the slot format); with extent
//   files, Z is the main file's length when opened.
//
// Block cipher: with a password in force, index and data blocks are enciphered on disk from byte 5 to
// the block's end; other blocks and the header stay plain.
//
// ---------------------------------------------------------------------------------------------------
// Block journal "<name>.qbj" (a side file of this library; the file itself does not change). Blocks are
// rewritten in place, and a process that dies inside a write can leave a block torn at a page
// boundary (blocks start at 512 + n * B, so every block straddles one). Before a batch of blocks is
// written in place, their new images go to the journal in one write; the next holder of the header
// lock writes them again when the batch's header period never completed. Empty, absent or with a zero
// magic when no batch is under way.
//
//   +0    4  magic "QBJ1"
//   +4    4  update counter of the header period the batch belongs to, as announced on disk
//   +8    4  creation time of the file (header +232): a journal of another file is never applied
//   +12   4  block size B
//   +16   4  number of blocks n
//   +20   1  1: the header image below completes the period (the batch holds every changed block);
//            0: no header image (the blocks alone are applied; this library writes 1)
//   +21   3  reserved, zero
//   +24   8  checksum (Checksum64) of the entries followed by bytes 0..287, these 8 taken as zero
//            (a large batch is written entries first, in pieces, and bytes 0..287 last)
//   +32 256  header image as the period's completing write puts it on disk
//   +288     n entries of 8 + B bytes: 4 block address, 4 reserved, the block as stored on disk
//
// ---------------------------------------------------------------------------------------------------
// Rules of the format that the drawings above do not show:
//
// * An empty file in the slot format: format byte 241 is 0x40 plus the file's flags WITHOUT 0x01 (the
//   0x41 of a new file names the block format). Slots are placed from 512 + B on, so the block at 512
//   is reserved for the first index block: it is written as a free block (type 0, own address 512,
//   next-free 0) and is the head of the free-block chain (header[28] = 512); end of file = 512 + B.
// * Slot-format records are never compressed: the record flags 0x01 / 0x40 apply to data-block pieces
//   only (the compression byte is still counted in the record buffer, and so in the slot size, so that
//   the slot size depends on the header alone).
//
// Key building is described with the key model (keys/key_model.h), the field length codes with the
// field walk (codec/field_walk.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "keys/index_node_format.h"
#include "keys/slotted_block.h"

namespace qln {
namespace keyed {

// ----- File -----
constexpr int32_t kHeaderSize = 256;
constexpr int32_t kKeyTableContinuationOffset = 256;
constexpr int32_t kKeyTableContinuationSize = 256;
constexpr int32_t kFirstBlockOffset = 512;
constexpr int32_t kMagicLength = 8;
constexpr char kMagicPrimary[] = "[Radoro]";
constexpr char kMagicAlternate[] = "[Zuvori]";
static_assert(sizeof(kMagicPrimary) == kMagicLength + 1 && sizeof(kMagicAlternate) == kMagicLength + 1);

// ----- Header offsets -----
constexpr int32_t kHeaderMagic = 0;
constexpr int32_t kHeaderMaxRecordLength = 8;     // int16
constexpr int32_t kHeaderMaxRecordCount = 10;     // uint32
constexpr int32_t kHeaderRecordCount = 14;        // uint32
constexpr int32_t kHeaderExternalKeyLength = 18;  // int16
constexpr int32_t kHeaderReserved20 = 20;
constexpr int32_t kHeaderRoomHint = 24;           // block format
constexpr int32_t kHeaderDeletedSlotChain = 24;   // slot format
constexpr int32_t kHeaderFreeHint = 28;           // block format
constexpr int32_t kHeaderFreeBlockChain = 28;     // slot format
constexpr int32_t kHeaderEndOfFile = 32;
constexpr int32_t kHeaderUpdateCounter = 36;      // little-endian
constexpr int32_t kHeaderRoots = 40;              // 16 x uint32
constexpr int32_t kHeaderKeyTable = 104;          // 32 x 4 bytes
constexpr int32_t kHeaderCreationTime = 232;
constexpr int32_t kHeaderReserved236 = 236;
constexpr int32_t kHeaderBlockSizeCode = 240;
constexpr int32_t kHeaderFormatFlags = 241;
constexpr int32_t kHeaderFillPercent = 242;
constexpr int32_t kHeaderDictionaryHead = 243;    // unaligned uint32
constexpr int32_t kHeaderSeparator = 247;
constexpr int32_t kHeaderExtentMode = 248;
constexpr int32_t kHeaderSerialCounter = 249;     // unaligned uint32
constexpr int32_t kHeaderCheckByte1 = 253;
constexpr int32_t kHeaderCheckByte2 = 254;
constexpr int32_t kHeaderRecordFlags = 255;

constexpr int32_t kMaxKeys = 16;
static_assert(kHeaderRoots + 4 * kMaxKeys == kHeaderKeyTable, "roots end where the key table starts");

// ----- Key table -----
constexpr int32_t kKeyEntrySize = 4;
constexpr int32_t kKeyTableHeaderEntries = 32;
constexpr int32_t kKeyTableHeaderBytes = kKeyTableHeaderEntries * kKeyEntrySize;
constexpr int32_t kKeyTableMaxEntries = 96;
constexpr int32_t kKeyTableMaxBytes = kKeyTableMaxEntries * kKeyEntrySize;
constexpr uint8_t kKeyEntryEnd = 255;
constexpr uint8_t kKeyEntryExtension = 254;
constexpr uint8_t kSourceWholeData = 0;
constexpr uint8_t kSourceExternalKey = 255;
constexpr uint8_t kSegmentLengthMask = 0x7F;
constexpr uint8_t kSegmentDescending = 0x80;
constexpr int32_t kMaxSegmentOffset = 3829;   // largest offset a key table is made with
static_assert(kHeaderKeyTable + kKeyTableHeaderBytes == kHeaderCreationTime);
static_assert(kKeyTableHeaderBytes + kKeyTableContinuationSize == kKeyTableMaxBytes);

// ----- Format flags (header byte 241) -----
constexpr uint8_t kFormatBlockFormat = 0x01;      // clear: slot format
constexpr uint8_t kFormatKeyTableContinued = 0x02;
constexpr uint8_t kFormatPaddedKeys = 0x04;
constexpr uint8_t kFormatOwnSeparator = 0x08;     // separator = header byte 247
constexpr uint8_t kFormatNoSeparator = 0x10;      // length-prefixed fields; wins over 0x08
constexpr uint8_t kFormatRebuildInProgress = 0x20;
constexpr uint8_t kFormatRebuiltTogether = 0x40;  // check bytes maintained
constexpr uint8_t kDefaultSeparator = 0x8A;

// ----- Record flags (header byte 255) -----
constexpr uint8_t kRecordRunLength = 0x01;
constexpr uint8_t kRecordLongRecords = 0x08;
constexpr uint8_t kRecordCommitInProgress = 0x20;
constexpr uint8_t kRecordZlib = 0x40;             // wins over kRecordRunLength

// ----- Block sizes -----
constexpr int32_t kMaxBlockSizeCode = 30;
constexpr int32_t BlockSizeFromCode(uint8_t code) { return (static_cast<int32_t>(code) + 1) * 1024; }
static_assert(BlockSizeFromCode(0) == 1024 && BlockSizeFromCode(kMaxBlockSizeCode) == 31 * 1024);

// ----- Blocks -----
constexpr int32_t kBlockType = 0;
constexpr int32_t kBlockOwnAddress = 1;
constexpr uint8_t kBlockFree = 0;
constexpr uint8_t kBlockData = 128;
constexpr uint8_t kBlockDictionary = 251;
constexpr uint8_t kBlockSpaceMap = 252;
constexpr uint8_t kBlockReserved = 253;   // accepted by a repairing fetch, never written
constexpr uint8_t kBlockIndex = 254;
constexpr int32_t kCipherStart = 5;        // enciphered part of index and data blocks

// Index block: the shared node layout (keys/index_node_format.h). On disk the entry count is 16-bit at
// bytes 4..5, whose byte 4 doubles as the low byte of the own address (always 0): a reader clears it,
// so the node in memory has the one-byte count at byte 5 as the tree expects.
constexpr int32_t kIndexCountHighByte = 4;

// Space-map block.
constexpr int32_t kSpaceMapStates = 6;
constexpr uint8_t kStateFree = 0;
constexpr uint8_t kStateDataWithRoom = 128;
constexpr uint8_t kStateDataFull = 129;

// Slotted blocks (data and dictionary).
// (The slotted layout is shared with the second format: keys/slotted_block.h.)
using qln::kMaxSlot;
using qln::kSlotBase;
using qln::kSlotCount;
using qln::kSlotFreeBytes;
using qln::kSlottedOverhead;

// Stored piece / record image.
constexpr uint8_t kContinuationPieceMark = 0x80;   // in byte 0 of a continuation piece
constexpr uint16_t kContinuationFollows = 0x8000;  // in the data length
constexpr uint16_t kDataLengthMask = 0x7FFF;
constexpr int32_t kContinuationAddressSize = 4;
// A long record is its first piece and at most this many continuation pieces, each of at most the
// maximum record length (a 15-bit count): a longer chain is read as a loop. The longest record, with its
// external key, then still has a length a 32-bit signed result can give.
constexpr int32_t kMaxContinuationPieces = 1 << 16;
static_assert(int64_t{0x7FFF} * (1 + kMaxContinuationPieces) + 0xFF <= INT32_MAX);

// Dictionary record.
constexpr int32_t kDictionaryNext = 0;
constexpr int32_t kDictionaryPrevious = 4;
constexpr int32_t kDictionaryLength = 8;
constexpr int32_t kDictionaryPayload = 10;

// Slot format.
constexpr uint8_t kDeletedSlotMark = 255;
constexpr int32_t kDeletedSlotMarkSize = 5;
constexpr int32_t kFreeBlockNext = 6;
constexpr int32_t kSlotFormatAlignment = 512;
constexpr uint32_t kSlotFormatMaxEnd = 0x7FFF0000;  // the end of file of a slot-format file stays below

// Record compression.
constexpr uint8_t kRunLengthRawMarker = 241;
constexpr uint16_t kCompressedLengthMask = 0x7FFF;

// Extents.
constexpr uint8_t kExtentModeSingle = 0;
constexpr uint8_t kExtentModeLarge = 255;
constexpr int32_t kExtentStride = 256;               // address offset of one extent number
constexpr int32_t kExtentHeaderSize = 512;
constexpr int32_t kExtentTag = 4;                    // "seg]" or "lnk]" at bytes 4..7
constexpr int32_t kExtentTagLength = 4;
constexpr char kExtentSegmentTag[] = "seg]";
constexpr char kExtentLinkTag[] = "lnk]";
constexpr int32_t kExtentLinkPath = 8;
constexpr int32_t kExtentLinkPathLength = 60;        // bytes 8..67
constexpr uint32_t kExtentSizeBase = 0x7FFFEE00;

// A new file.
constexpr uint8_t kNewFileFormatFlags = kFormatRebuiltTogether | kFormatBlockFormat;  // 0x41
constexpr uint8_t kNewSlotFileFormatFlags = kFormatRebuiltTogether;                    // 0x40
constexpr uint8_t kNewFileFillPercent = 10;

// Block journal.
constexpr char kJournalSuffix[] = ".qbj";
constexpr uint8_t kJournalMagic[4] = {'Q', 'B', 'J', '1'};
constexpr int32_t kJournalMagicOffset = 0;
constexpr int32_t kJournalUpdateCounter = 4;
constexpr int32_t kJournalCreationTime = 8;
constexpr int32_t kJournalBlockSize = 12;
constexpr int32_t kJournalBlockCount = 16;
constexpr int32_t kJournalHasHeader = 20;
constexpr int32_t kJournalChecksum = 24;
constexpr int32_t kJournalHeaderImage = 32;
constexpr int32_t kJournalEntries = kJournalHeaderImage + kHeaderSize;
constexpr int32_t kJournalEntryAddress = 0;
constexpr int32_t kJournalEntryBlock = 8;
static_assert(kJournalEntries == 288);
inline size_t JournalSize(size_t blocks, int32_t blockSize) {
  return static_cast<size_t>(kJournalEntries) + blocks * (kJournalEntryBlock + static_cast<size_t>(blockSize));
}
inline uint8_t* JournalEntry(uint8_t* journal, size_t index, int32_t blockSize) {
  return journal + JournalSize(index, blockSize);
}
inline const uint8_t* JournalEntry(const uint8_t* journal, size_t index, int32_t blockSize) {
  return journal + JournalSize(index, blockSize);
}

// ----- Header accessors -----
inline int16_t MaxRecordLength(const uint8_t* header) {
  return static_cast<int16_t>(GetBE16(header + kHeaderMaxRecordLength));
}
inline int16_t ExternalKeyLength(const uint8_t* header) {
  return static_cast<int16_t>(GetBE16(header + kHeaderExternalKeyLength));
}
inline uint32_t MaxRecordCount(const uint8_t* header) { return GetBE32(header + kHeaderMaxRecordCount); }
inline uint32_t RecordCount(const uint8_t* header) { return GetBE32(header + kHeaderRecordCount); }
inline uint32_t EndOfFile(const uint8_t* header) { return GetBE32(header + kHeaderEndOfFile); }
inline uint32_t UpdateCounter(const uint8_t* header) { return GetLE32(header + kHeaderUpdateCounter); }
inline void SetUpdateCounter(uint8_t* header, uint32_t value) {
  PutLE32(header + kHeaderUpdateCounter, value);
}
inline uint32_t Root(const uint8_t* header, int32_t key) { return GetBE32(header + kHeaderRoots + 4 * key); }
inline void SetRoot(uint8_t* header, int32_t key, uint32_t address) {
  PutBE32(header + kHeaderRoots + 4 * key, address);
}
inline uint32_t CreationTime(const uint8_t* header) { return GetBE32(header + kHeaderCreationTime); }
inline int32_t BlockSize(const uint8_t* header) { return BlockSizeFromCode(header[kHeaderBlockSizeCode]); }
inline bool IsBlockFormat(const uint8_t* header) { return (header[kHeaderFormatFlags] & kFormatBlockFormat) != 0; }
inline uint32_t DictionaryHead(const uint8_t* header) { return GetBE32(header + kHeaderDictionaryHead); }
inline uint32_t SerialCounter(const uint8_t* header) { return GetBE32(header + kHeaderSerialCounter); }
inline bool IsCompressed(const uint8_t* header) {
  return (header[kHeaderRecordFlags] & (kRecordRunLength | kRecordZlib)) != 0;
}

// The check bytes as a header write computes them from the update counter.
inline uint8_t ExpectedCheckByte1(const uint8_t* header) {
  return static_cast<uint8_t>(header[kHeaderUpdateCounter] ^ header[kHeaderUpdateCounter + 2]);
}
inline uint8_t ExpectedCheckByte2(const uint8_t* header) {
  return static_cast<uint8_t>(header[kHeaderUpdateCounter + 1] ^ header[kHeaderUpdateCounter + 3]);
}
inline bool CheckBytesMatch(const uint8_t* header) {
  return header[kHeaderCheckByte1] == ExpectedCheckByte1(header) &&
         header[kHeaderCheckByte2] == ExpectedCheckByte2(header);
}
inline void StoreCheckBytes(uint8_t* header) {
  header[kHeaderCheckByte1] = ExpectedCheckByte1(header);
  header[kHeaderCheckByte2] = ExpectedCheckByte2(header);
}

// Field separation of records: length-prefixed fields (no separator) win over an own separator.
inline bool HasLengthPrefixedFields(const uint8_t* header) {
  return (header[kHeaderFormatFlags] & kFormatNoSeparator) != 0;
}
inline uint8_t SeparatorCharacter(const uint8_t* header) {
  return (header[kHeaderFormatFlags] & kFormatOwnSeparator) ? header[kHeaderSeparator] : kDefaultSeparator;
}

// Bytes of the record buffer (and, in the slot format, of a slot) for a header.
inline int32_t RecordBufferSize(const uint8_t* header) {
  const int32_t external = ExternalKeyLength(header) > 0 ? ExternalKeyLength(header) : 0;
  const int32_t maximum = MaxRecordLength(header) > 0 ? MaxRecordLength(header) : 0;
  const int32_t size = maximum + 3 + external + (IsBlockFormat(header) ? 4 : 0) + (IsCompressed(header) ? 1 : 0);
  return size > 5 ? size : 5;
}

// ----- Addresses -----
inline uint32_t BlockAddress(uint32_t blockNumber, int32_t blockSize, uint32_t extent) {
  return kFirstBlockOffset + blockNumber * static_cast<uint32_t>(blockSize) + kExtentStride * extent;
}
inline uint32_t ExtentOfAddress(uint32_t address, int32_t blockSize) {
  return address < kFirstBlockOffset ? 0 : ((address - kFirstBlockOffset) % static_cast<uint32_t>(blockSize)) >> 8;
}
inline uint32_t AddressWithinExtent(uint32_t address, uint32_t extent) { return address - kExtentStride * extent; }
inline uint32_t RecordBlock(uint32_t recordAddress) { return recordAddress & ~0xFFu; }
inline int32_t RecordSlot(uint32_t recordAddress) { return static_cast<int32_t>(recordAddress & 0xFFu); }

// Space-map groups: G blocks per group, the first of which is the group's map.
inline int32_t SpaceMapGroupSize(int32_t blockSize) { return blockSize - 6; }
// The space map describing block `address` (of extent `extent`) and the block's state byte in it.
inline uint32_t SpaceMapOf(uint32_t address, int32_t blockSize, uint32_t extent) {
  const uint32_t n = (address - kFirstBlockOffset - kExtentStride * extent) / static_cast<uint32_t>(blockSize);
  const uint32_t g = static_cast<uint32_t>(SpaceMapGroupSize(blockSize));
  return kFirstBlockOffset + kExtentStride * extent + (n - n % g) * static_cast<uint32_t>(blockSize);
}
inline int32_t SpaceMapStateIndex(uint32_t address, int32_t blockSize, uint32_t extent) {
  const uint32_t n = (address - kFirstBlockOffset - kExtentStride * extent) / static_cast<uint32_t>(blockSize);
  return kSpaceMapStates + static_cast<int32_t>(n % static_cast<uint32_t>(SpaceMapGroupSize(blockSize)));
}

// Extent size Z of modes 0 and 255 (0 in the slot format).
inline uint64_t ExtentSize(int32_t blockSize, bool blockFormat) {
  if (!blockFormat) return 0;
  const uint64_t group = static_cast<uint64_t>(SpaceMapGroupSize(blockSize)) * static_cast<uint64_t>(blockSize);
  uint64_t groups = kExtentSizeBase / group;
  if (groups < 1) groups = 1;
  return groups * group + kFirstBlockOffset;
}
// File position of address `address` of extent `extent` in extent mode 255.
inline uint64_t LargeFilePosition(uint32_t address, uint32_t extent, uint64_t extentSize) {
  return extent * extentSize + (address - kExtentStride * extent);
}

// ----- Block accessors -----
// Index and data blocks are the ones enciphered on disk when a password asks for it.
inline bool IsEncipheredBlockType(uint8_t type) { return type == kBlockIndex || type == kBlockData; }
inline uint8_t BlockType(const uint8_t* block) { return block[kBlockType]; }
inline uint32_t BlockOwnAddress(const uint8_t* block) { return GetBE32(block + kBlockOwnAddress); }

using qln::SlotCount;
using qln::SlotDirectoryOffset;
using qln::SlotFreeBytes;
using qln::SlotPieceOffset;

inline uint32_t DictionaryNext(const uint8_t* record) { return GetBE32(record + kDictionaryNext); }
inline uint32_t DictionaryPrevious(const uint8_t* record) { return GetBE32(record + kDictionaryPrevious); }
inline int32_t DictionaryRecordLength(const uint8_t* record) { return GetBE16(record + kDictionaryLength); }

// ----- Record image (X = external key length of the file) -----
inline int32_t ImageDataLengthOffset(int32_t externalKeyLength) { return externalKeyLength + 1; }
inline int32_t ImageDataOffset(int32_t externalKeyLength) { return externalKeyLength + 3; }
inline int32_t ImageDataLength(const uint8_t* image, int32_t externalKeyLength) {
  return GetBE16(image + ImageDataLengthOffset(externalKeyLength)) & kDataLengthMask;
}
inline bool ImageHasContinuation(const uint8_t* image, int32_t externalKeyLength) {
  return (GetBE16(image + ImageDataLengthOffset(externalKeyLength)) & kContinuationFollows) != 0;
}
// The most data bytes one record of the file can hold: one piece, or with long records the first piece
// and every continuation piece it may have.
inline int64_t LongestRecordData(int32_t maxRecordLength, bool longRecords) {
  return static_cast<int64_t>(maxRecordLength) * (longRecords ? 1 + kMaxContinuationPieces : 1);
}
// Stored size of an uncompressed piece.
inline int32_t PieceSize(int32_t externalKeyLength, int32_t dataLength, bool continued) {
  return externalKeyLength + 3 + dataLength + (continued ? kContinuationAddressSize : 0);
}

}  // namespace keyed
}  // namespace qln
