// On-disk layout of the second keyed file format. This header is the one place that knows where every
// field lives; the block store, the driver, the creation library and the verifier read and write
// through the named offsets and accessors below, which go through the byte helpers.
//
// All multi-byte integers are big-endian. Binary serial fields inside record data stay little-endian
// (they are the caller's bytes; the key model reverses them).
//
// ---------------------------------------------------------------------------------------------------
// File: physical blocks of B = (header[48] + 1) * 1024 bytes; physical block p at offset p * B.
// Physical block 0 is the header block. Every other structure names blocks by LOGICAL number, which
// its group's map translates to a physical one, so a changed block goes to a spare physical block and
// becomes visible only when the map copy and the header tail naming it are written (copy on write).
//
//   physical 0            1      2      3 ...
//   +-------------------+------+------+------+------+---
//   | header block      | map  | map  | any  | any  |
//   |  fixed | .. | tail| g0 A | g0 B |      |      |
//   +-------------------+------+------+------+------+---
//
// Without the large-file option (option C bit 3) no block may lie past offset 2^31 (error 24); with it
// offsets are 64-bit and the lock offsets move to the large-file form (core/locking).
//
// ---------------------------------------------------------------------------------------------------
// Header block, fixed header (58 bytes)
//
//   +0   8  magic "[Twkky2]"
//   +8   2  maximum data length of a record (0 = key-only file)
//   +10  8  maximum number of records (0 = no limit)
//   +18  2  external key length X (0 = none)
//   +20  4  record address of the first key definition record
//   +24  4  zero
//   +28  4  record address of the first dictionary record (0 = none)
//   +32  4  zero
//   +36  4  creation time (seconds since 1970): the file's identity among open files, password input
//   +40  8  file parameter, reported only
//   +48  1  block size code: B = (code + 1) * 1024, at least 3 read as a signed byte
//   +49  1  option A (kOptionA*)       +50 1 option B (kOptionB*)       +51 1 option C (kOptionC*)
//   +52  1  field separator (with kOptionAOwnSeparator)
//   +53  1  greatest segment-length sum of a key + 4; key buffers are this + 5 bytes
//   +54  1  number of keys K
//   +55  2  total number of segments (an external key counts as one)
//   +57  1  1 in a created file, not tested
//   +58 ... zero up to the header tail
//
// Header tail: bytes [2048 - 4K, 2084 + G). The store reads and writes it together with the fixed
// header as one piece, the header prefix [0, 2084 + G), which lies in the first 4096-byte page.
//
//   2048-4(k+1)  4  root of key k (logical block, 0 = empty index); key 0's at 2044
//   2048   8  change counter
//   2056   8  number of records
//   2064   8  record serial: the last serial given out
//   2072   4  highest physical block number written
//   2076   2  number of groups G
//   2078   6  zero
//   2084   G  group bytes: bit 7 current map copy (clear: first, set: second); bit 6 the group may have
//             free logical blocks; bit 5 map changed since the last commit (memory only, written 0);
//             bits 0..3 upper bound of the free-space class of the group's data blocks
//
// ---------------------------------------------------------------------------------------------------
// Blocks other than the header block begin with
//
//   +0 1 type (kBlock*)   +1 4 the block's own LOGICAL number   +5 1 count (slots / entries; 0 in a map)
//
// Groups: N = (B - 6) / 4 logical blocks per group; group g holds logical g*N + 1 .. g*N + N. Its map is
// kept twice, in logical (and physical) blocks g*N + 1 and g*N + 2, which are never translated; entries
// 0 and 1 of the map describe those two blocks (state 0xFC, physical = own number).
//
//   Map block (type 0xFC):  +6 + 4e  entry e, describing logical g*N + e + 1
//       +0 1 state: 0x00 free (its physical block is spare), 0x80 + class data block, 0xFB / 0xFD /
//            0xFE dictionary / key definition / index block, 0xFC map
//       +1 3 physical block number; 0 = the same number as the logical one
//
// Slotted blocks (0x80 data, 0xFB dictionary, 0xFD key definitions): the layout both keyed formats
// share (keys/slotted_block.h):
//
//   +5 1 slot count n   +6 2 free bytes F   +6+2i 2 slot i (1..n): record offset from byte 6, 0 empty
//   records packed against the block's end; 8 + 2n + F + sum(record sizes) = B
//
//   Record address = logical block * 256 + slot (23-bit block, slot 1..255; 0 = none); index leaves
//   store it negated.
//
// Data record (X = external key length):
//   +0      1  bits 0..6 external key length given; bit 7 continuation piece
//   +1      X  external key, zero-filled
//   +X+1    2  data length L, bits 0..14; bit 15 a continuation piece follows
//   +X+3    L  data (a compressed file: the codec's output, L its length)
//   +X+3+L  4  low 32 bits of the record serial
//   +X+7+L  4  with bit 15 only: record address of the next piece
//
// Chain record (0xFB and 0xFD blocks):
//   +0 4 next record address (0 at the end)   +4 4 previous (0 at the head)   +8 2 length incl. these 10
//   +10 payload
//
// Key definition record payload (record k of the 0xFD chain defines key k):
//   +0 1 key number   +1 1 segment count S (0 read as 1)   +2 24 name, NUL-filled   +26 2 key flags
//   +28 10*S segments:  +0 1 length 1..127  +1 1 null character  +2 4 segment flags
//                       +6 2 field (0xFFFF external key, 0 whole data, n the n-th field)  +8 2 offset
//
// Index node (0xFE): keys/index_node_format.h as it stands (one-byte count at +5, entries from +6).
//
// Dictionary record payload (0xFB chain): sub-fields, each a length byte (0..127) and its bytes; the
// first is the record's name. The record named "EXT" is the access record.
//
// Enciphered blocks: with protection level 2 or 3, data blocks and index nodes are enciphered from
// byte 5 to the block's end on disk; the type, own number and nothing else stay plain.
//
// ---------------------------------------------------------------------------------------------------
// Rules of the format that the drawings do not show (each one a decision of this implementation):
//
// * A freshly created file. The creation library lays down the header block, group 0 with both map
//   copies (entry 0 = 0xFC 000001, entry 1 = 0xFC 000002, the rest 0), group byte 0x40, highest block 2,
//   then adds the key definition records through the block store in ONE committed operation like any
//   other. That commit writes group 0's map to its second copy, so a new file's group byte is 0xC0
//   (current copy second, free blocks may exist, class bound 0), its highest block is 3 (the key
//   definition block, new in that operation, is logical and physical block 3) and its change counter
//   is 1. The verifier accepts any valid state; nothing relies on these values.
// * Key flags. Key 0: bit 0 (kKeyFlagSuffix) alone decides the 4-byte serial suffix and so the stored
//   width; bit 5 (kKeyFlagDuplicates) alone decides that duplicate values are allowed. A key 0 with
//   bit 5 and without bit 0 is refused at open (error 5: duplicates cannot be told apart without the
//   suffix); bit 0 without bit 5 is a unique key 0 whose values still carry the serial. The creation
//   library writes both bits for a duplicate key 0 and neither otherwise. Alternate keys: bit 0 makes
//   the key unique, and every alternate key carries the suffix. The walk (stepping from the first
//   entry of a value to a record's own entry) is needed exactly when the key allows duplicates.
// * Stored size of a record piece: S = X + 3 + L + 4 (serial), plus 4 when a link follows. The space a
//   piece takes in its block is S plus the 2-byte slot when a new slot is needed; the link is counted
//   once (the placement class uses the same S, link included).
// * Serial numbers. A supplied non-zero serial in a serial field that is above the counter becomes the
//   counter; at or below it the counter is left alone and the value is stored as given. Every insert
//   then advances the counter by one, a caller-numbered one too, and its record's serial word takes
//   the new value (an empty serial field takes the same value); an update advances nothing and keeps
//   the record's serial. So no two records share a serial: the serial is the suffix that tells equal
//   alternate-key values (and key 0 duplicates) apart, and an entry is found and deleted by it.
// * Record buffer R = maximum record length + X + 11, plus 1 for a compressed file. The limit a
//   stored piece is checked against is R itself (X + 3 + L + 8 bytes at most fit); the extra byte of a
//   compressed file is not added a second time. A segment count stored as 0 is read as 1 everywhere
//   (open, verifier, widths).
// * DropKey. The roots of the keys above k move down one place and the slot they leave (the lowest,
//   at 2048 - 4K of the old K) is cleared; the tail written afterwards starts at 2048 - 4(K - 1), so the
//   cleared slot is written with the fixed header (bytes 58 .. 2048 - 4(K-1) are zero in a valid file).
//   Byte 53 is recomputed from the keys that remain. The key definition records after k are
//   renumbered (byte 0 of each names its position). A key whose index is empty is dropped like any
//   other; DropKey is refused inside a transaction (error 36), since the open file's key definitions
//   change with its commit and a rollback could not bring them back.
// * dict_add positions: 0 .. n (n the chain's length) replace a record or append one; -1 puts a new
//   record before the head; anything else is error 4. An empty chain so takes only 0 or -1.
// * Code 244 in a length-prefixed field walk: a 4-byte big-endian length follows the code. The serial
//   field walk and key building both know it (keys/key_model LocateSerialField; codec/field_walk).
// * Block size codes 3 to 63 (4 KiB to 64 KiB blocks); others are refused (error 5): slot offsets and
//   free-byte counts are 16-bit.
// * At most min(B - 2084, 2012) groups: the header prefix [0, 2084 + G) then lies in the first 4 KiB
//   page, and the commit writes it in one piece (below).
// * Walk keys and separators. A walked insert may land in the leaf after its preceding separator (as
//   in the first format); the verifier checks that each node is ordered and that separators bound
//   their subtree from above, never that a leaf lies above its left neighbour's separator.
// * Change counter. Every commit that writes the header advances the change counter by one: an insert,
//   update or remove, and also dict_add and DropKey, count once each, a transaction once as a whole. A
//   reader's cached blocks are valid exactly while the counter is unchanged.
// * Commit. The changed map copies are written whenever the header tail naming them is written (end
//   of an operation, close, CommitTX), after every changed block and before the header. The header
//   prefix [0, 2084 + G) - fixed header, roots, counters, group bytes - is read and written as one
//   piece, in one write inside the first page: that write alone makes an operation visible, and the
//   dictionary head (+28) and the key definition head (+20) change in it, never outside a commit. A
//   failed operation's changed blocks are dropped (the whole cache is emptied, since blocks written
//   back before the failure sit at uncommitted places) and the header re-read before the next begins.
//   The prefix write is taken to be torn, if at all, at a page boundary, as a dying process leaves it;
//   a write torn inside the page could pair a new fixed header with an old tail, which matters only
//   for the operations that change the fixed header (dict_add of a new head, DropKey).
// * Spare physical blocks within an operation. A logical block freed, or given a block's previous
//   physical image by the copy-on-write swap, is withheld from reuse until the commit: its physical
//   block is still named by the committed maps, so writing over it before the commit would damage the
//   committed state. A block allocated in an operation has its map entry set at once to its type's
//   state so that a second allocation cannot hand out the same number, and it is written at the
//   physical block its entry names (spare in the committed maps); a block that existed before goes to
//   the physical block of a free entry, which takes the block's previous physical block (the swap).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "keys/index_node_format.h"
#include "keys/slotted_block.h"

namespace qln {
namespace keyed2 {

// ----- File -----
constexpr int32_t kMagicLength = 8;
constexpr char kMagic[] = "[Twkky2]";
static_assert(sizeof(kMagic) == kMagicLength + 1);

// ----- Fixed header -----
constexpr int32_t kFixedHeaderSize = 58;
constexpr int32_t kHeaderMagic = 0;
constexpr int32_t kHeaderMaxRecordLength = 8;      // uint16
constexpr int32_t kHeaderMaxRecordCount = 10;      // uint64
constexpr int32_t kHeaderExternalKeyLength = 18;   // uint16
constexpr int32_t kHeaderKeyDefinitionHead = 20;   // record address
constexpr int32_t kHeaderZero24 = 24;
constexpr int32_t kHeaderDictionaryHead = 28;      // record address
constexpr int32_t kHeaderZero32 = 32;
constexpr int32_t kHeaderCreationTime = 36;
constexpr int32_t kHeaderFileParameter = 40;       // uint64
constexpr int32_t kHeaderBlockSizeCode = 48;
constexpr int32_t kHeaderOptionA = 49;
constexpr int32_t kHeaderOptionB = 50;
constexpr int32_t kHeaderOptionC = 51;
constexpr int32_t kHeaderSeparator = 52;
constexpr int32_t kHeaderKeyBufferBase = 53;       // greatest segment sum + 4
constexpr int32_t kHeaderKeyCount = 54;
constexpr int32_t kHeaderSegmentCount = 55;        // uint16
constexpr int32_t kHeaderCreatedMark = 57;
static_assert(kHeaderCreatedMark + 1 == kFixedHeaderSize);

// Option byte A.
constexpr uint8_t kOptionAPaddedKeys = 0x04;
constexpr uint8_t kOptionAOwnSeparator = 0x08;
constexpr uint8_t kOptionANoSeparator = 0x10;      // length-prefixed fields; wins over 0x08
constexpr uint8_t kOptionARebuildInProgress = 0x20;
constexpr uint8_t kOptionARebuiltTogether = 0x40;  // separators exact: changes the search rule
// Option byte B.
constexpr uint8_t kOptionBRunLength = 0x01;
constexpr uint8_t kOptionBLongRecords = 0x08;
constexpr uint8_t kOptionBZlib = 0x40;             // wins over run-length
// Option byte C.
constexpr uint8_t kOptionCLargeFile = 0x08;
constexpr uint8_t kOptionCReservedBits = 0x07;     // zero in a valid file
constexpr uint8_t kDefaultSeparator = 0x8A;
constexpr uint8_t kCreatedMark = 1;

// ----- Header tail -----
constexpr int32_t kTailAnchor = 2048;              // the roots end here, the counters start here
constexpr int32_t kTailChangeCounter = 2048;       // uint64
constexpr int32_t kTailRecordCount = 2056;         // uint64
constexpr int32_t kTailRecordSerial = 2064;        // uint64
constexpr int32_t kTailHighestBlock = 2072;        // uint32
constexpr int32_t kTailGroupCount = 2076;          // uint16
constexpr int32_t kTailZero = 2078;                // 6 bytes
constexpr int32_t kTailGroupBytes = 2084;
constexpr int32_t kTailCountersSize = kTailGroupBytes - kTailAnchor;   // 36
static_assert(kTailCountersSize == 36);
constexpr int32_t kPageSize = 4096;
constexpr int32_t kMaxGroupsInPage = kPageSize - kTailGroupBytes;      // the tail stays inside page 0

constexpr int32_t RootOffset(int32_t key) { return kTailAnchor - 4 * (key + 1); }
constexpr int32_t TailStart(int32_t keyCount) { return kTailAnchor - 4 * keyCount; }
constexpr int32_t TailSize(int32_t keyCount, int32_t groups) {
  return 4 * keyCount + kTailCountersSize + groups;
}
static_assert(RootOffset(0) == 2044 && TailStart(16) == 1984);
static_assert(TailStart(255) >= kFixedHeaderSize, "the roots of 255 keys fit above the fixed header");

// Group byte.
constexpr uint8_t kGroupSecondCopy = 0x80;
constexpr uint8_t kGroupMayHaveFree = 0x40;
constexpr uint8_t kGroupMapChanged = 0x20;         // memory only
constexpr uint8_t kGroupClassMask = 0x0F;
constexpr uint8_t kNewGroupByte = kGroupMayHaveFree;

// ----- Blocks -----
constexpr int32_t kMinBlockSizeCode = 3;
// Slot offsets and free-byte counts are 16-bit: 64 KiB blocks are the largest they can describe.
constexpr int32_t kMaxBlockSizeCode = 63;
constexpr int32_t BlockSizeFromCode(int32_t code) { return (code + 1) * 1024; }
static_assert(BlockSizeFromCode(kMinBlockSizeCode) == 4096);

constexpr int32_t kBlockType = 0;
constexpr int32_t kBlockNumber = 1;                // own logical number
constexpr int32_t kBlockCount = 5;
constexpr int32_t kBlockHeadSize = 6;
constexpr uint8_t kBlockFree = 0x00;
constexpr uint8_t kBlockData = 0x80;
constexpr uint8_t kBlockDictionary = 0xFB;
constexpr uint8_t kBlockMap = 0xFC;
constexpr uint8_t kBlockKeyDefinition = 0xFD;
constexpr uint8_t kBlockIndex = 0xFE;
constexpr int32_t kCipherStart = 5;
static_assert(kBlockType == kNodeType && kBlockNumber == kNodeOwnAddress && kBlockCount == kNodeCount &&
              kBlockHeadSize == kNodeEntries, "index nodes use the shared node layout as it stands");

// Map entries.
constexpr int32_t kMapEntries = kBlockHeadSize;
constexpr int32_t kMapEntrySize = 4;
constexpr int32_t kEntryState = 0;
constexpr int32_t kEntryPhysical = 1;              // 24 bits
constexpr uint8_t kStateFree = 0x00;
constexpr uint8_t kStateDataBase = 0x80;           // 0x80 .. 0x8F: data block of class 0..15
constexpr uint8_t kStateDataLast = 0x8F;
constexpr uint32_t kMaxPhysical24 = 0xFFFFFF;
constexpr int32_t kFirstMapEntry = 0;              // entries 0 and 1 are the map copies
constexpr int32_t kFirstUsableEntry = 2;

constexpr int32_t EntriesPerGroup(int32_t blockSize) { return (blockSize - kMapEntries) / kMapEntrySize; }
// Groups a file may have: the group bytes fit in the header block, and the header (with the tail)
// stays inside the first page so that its one write cannot be torn.
constexpr int32_t MaxGroups(int32_t blockSize) {
  return blockSize - kTailGroupBytes < kMaxGroupsInPage ? blockSize - kTailGroupBytes : kMaxGroupsInPage;
}
static_assert(EntriesPerGroup(4096) == 1022);

// Slotted blocks: the layout both formats share (keys/slotted_block.h).
static_assert(kBlockCount == qln::kSlotCount && qln::kSlotFreeBytes == 6 && qln::kSlottedOverhead == 8 &&
              qln::kMaxSlot == 255);
constexpr int32_t kFullSlotCount = 254;            // a data block with this many slots takes no record
constexpr int32_t kFreeClasses = 16;

// ----- Records -----
constexpr uint8_t kPieceContinuationMark = 0x80;
constexpr uint8_t kPieceKeyLengthMask = 0x7F;
constexpr uint16_t kLengthContinues = 0x8000;
constexpr uint16_t kLengthMask = 0x7FFF;
constexpr int32_t kSerialSize = 4;
constexpr int32_t kLinkSize = 4;
constexpr int32_t kMaxSlotInAddress = 255;
constexpr uint32_t kMaxAddressBlock = 0x7FFFFF;    // 23 bits

inline uint32_t RecordAddress(uint32_t block, int32_t slot) { return block * 256 + static_cast<uint32_t>(slot); }
inline uint32_t AddressBlock(uint32_t address) { return (address >> 8) & kMaxAddressBlock; }
inline int32_t AddressSlot(uint32_t address) { return static_cast<int32_t>(address & 0xFF); }

// ----- Chain records -----
constexpr int32_t kChainNext = 0;
constexpr int32_t kChainPrevious = 4;
constexpr int32_t kChainLength = 8;
constexpr int32_t kChainPayload = 10;

// ----- Key definition records -----
constexpr int32_t kKeyDefNumber = 0;
constexpr int32_t kKeyDefSegmentCount = 1;
constexpr int32_t kKeyDefName = 2;
constexpr int32_t kKeyDefNameSize = 24;            // at most 23 characters and a NUL
constexpr int32_t kKeyDefFlags = 26;
constexpr int32_t kKeyDefSegments = 28;
constexpr int32_t kSegmentSize = 10;
constexpr int32_t kSegLength = 0;
constexpr int32_t kSegNull = 1;
constexpr int32_t kSegFlags = 2;                   // uint32
constexpr int32_t kSegField = 6;                   // uint16
constexpr int32_t kSegOffset = 8;                  // uint16
constexpr uint16_t kFieldExternalKey = 0xFFFF;
constexpr uint16_t kFieldWholeData = 0;
constexpr uint16_t kKeyFlagSuffix = 0x0001;        // key 0: serial suffix; alternate key: unique
constexpr uint16_t kKeyFlagUnique = 0x0001;
constexpr uint16_t kKeyFlagDuplicates = 0x0020;    // key 0 only
constexpr int32_t kMaxSegmentSum = 240;
constexpr int32_t kMaxKeys = 255;
constexpr int32_t KeyDefinitionPayloadSize(int32_t segments) { return kKeyDefSegments + kSegmentSize * segments; }
static_assert(KeyDefinitionPayloadSize(1) == 38);

// ----- Dictionary -----
constexpr char kAccessRecordName[] = "EXT";

// ----- Fixed header accessors -----
inline int32_t BlockSizeCode(const uint8_t* header) { return static_cast<int8_t>(header[kHeaderBlockSizeCode]); }
inline int32_t BlockSize(const uint8_t* header) { return BlockSizeFromCode(BlockSizeCode(header)); }
inline int32_t MaxRecordLength(const uint8_t* header) { return GetBE16(header + kHeaderMaxRecordLength); }
inline uint64_t MaxRecordCount(const uint8_t* header) { return GetBE64(header + kHeaderMaxRecordCount); }
inline int32_t ExternalKeyLength(const uint8_t* header) { return GetBE16(header + kHeaderExternalKeyLength); }
inline uint32_t KeyDefinitionHead(const uint8_t* header) { return GetBE32(header + kHeaderKeyDefinitionHead); }
inline uint32_t DictionaryHead(const uint8_t* header) { return GetBE32(header + kHeaderDictionaryHead); }
inline uint32_t CreationTime(const uint8_t* header) { return GetBE32(header + kHeaderCreationTime); }
inline int32_t KeyCount(const uint8_t* header) { return header[kHeaderKeyCount]; }
inline int32_t KeyBufferSize(const uint8_t* header) { return header[kHeaderKeyBufferBase] + 5; }
inline bool IsLargeFile(const uint8_t* header) { return (header[kHeaderOptionC] & kOptionCLargeFile) != 0; }
inline bool HasLongRecords(const uint8_t* header) { return (header[kHeaderOptionB] & kOptionBLongRecords) != 0; }
inline bool IsCompressed(const uint8_t* header) {
  return (header[kHeaderOptionB] & (kOptionBRunLength | kOptionBZlib)) != 0;
}
inline bool HasLengthPrefixedFields(const uint8_t* header) {
  return (header[kHeaderOptionA] & kOptionANoSeparator) != 0;
}
inline uint8_t SeparatorCharacter(const uint8_t* header) {
  return (header[kHeaderOptionA] & kOptionAOwnSeparator) ? header[kHeaderSeparator] : kDefaultSeparator;
}
// Record buffer size R (see the rules above).
inline int32_t RecordBufferSize(const uint8_t* header) {
  return MaxRecordLength(header) + ExternalKeyLength(header) + 11 + (IsCompressed(header) ? 1 : 0);
}

// The largest usable logical or physical block number of a file.
inline uint32_t LargestBlockNumber(int32_t blockSize, bool largeFile) {
  const uint64_t byGroups = static_cast<uint64_t>(EntriesPerGroup(blockSize)) * MaxGroups(blockSize);
  const uint64_t byOffset = largeFile ? kMaxAddressBlock : 2147483647u / static_cast<uint32_t>(blockSize);
  return static_cast<uint32_t>(byGroups < byOffset ? byGroups : byOffset);
}
constexpr uint64_t kSmallFileLimit = 2147483648u;  // no offset above this without the large-file option

// ----- Tail accessors (over the header block image, at their file offsets) -----
inline uint32_t Root(const uint8_t* header, int32_t key) { return GetBE32(header + RootOffset(key)); }
inline void SetRoot(uint8_t* header, int32_t key, uint32_t block) { PutBE32(header + RootOffset(key), block); }
inline uint64_t ChangeCounter(const uint8_t* header) { return GetBE64(header + kTailChangeCounter); }
inline uint64_t RecordCount(const uint8_t* header) { return GetBE64(header + kTailRecordCount); }
inline uint64_t RecordSerial(const uint8_t* header) { return GetBE64(header + kTailRecordSerial); }
inline uint32_t HighestBlock(const uint8_t* header) { return GetBE32(header + kTailHighestBlock); }
inline int32_t GroupCount(const uint8_t* header) { return GetBE16(header + kTailGroupCount); }

// ----- Group arithmetic -----
inline uint32_t GroupOf(uint32_t logical, int32_t blockSize) {
  return (logical - 1) / static_cast<uint32_t>(EntriesPerGroup(blockSize));
}
inline int32_t EntryOf(uint32_t logical, int32_t blockSize) {
  return static_cast<int32_t>((logical - 1) % static_cast<uint32_t>(EntriesPerGroup(blockSize)));
}
inline uint32_t LogicalOf(uint32_t group, int32_t entry, int32_t blockSize) {
  return group * static_cast<uint32_t>(EntriesPerGroup(blockSize)) + static_cast<uint32_t>(entry) + 1;
}
// The logical (= physical) number of map copy 0 or 1 of a group.
inline uint32_t MapCopyBlock(uint32_t group, int32_t copy, int32_t blockSize) {
  return LogicalOf(group, kFirstMapEntry + copy, blockSize);
}
inline bool IsMapBlockNumber(uint32_t logical, int32_t blockSize) {
  return EntryOf(logical, blockSize) < kFirstUsableEntry;
}
inline int32_t CurrentCopy(uint8_t groupByte) { return (groupByte & kGroupSecondCopy) ? 1 : 0; }

// ----- Block accessors -----
inline uint8_t BlockType(const uint8_t* block) { return block[kBlockType]; }
inline uint32_t BlockNumber(const uint8_t* block) { return GetBE32(block + kBlockNumber); }
inline bool IsEncipheredBlockType(uint8_t type) { return type == kBlockData || type == kBlockIndex; }

inline uint8_t* MapEntry(uint8_t* map, int32_t entry) { return map + kMapEntries + kMapEntrySize * entry; }
inline const uint8_t* MapEntry(const uint8_t* map, int32_t entry) {
  return map + kMapEntries + kMapEntrySize * entry;
}
inline uint8_t EntryState(const uint8_t* entry) { return entry[kEntryState]; }
// The physical block an entry names (0 on disk meaning the logical number itself).
inline uint32_t EntryPhysical(const uint8_t* entry, uint32_t logical) {
  const uint32_t p = GetBE24(entry + kEntryPhysical);
  return p == 0 ? logical : p;
}
inline void SetMapEntry(uint8_t* entry, uint8_t state, uint32_t physical) {
  entry[kEntryState] = state;
  PutBE24(entry + kEntryPhysical, physical);
}
// A map copy as a new group starts it: both copies are entries 0 and 1 (state 0xFC, their own numbers),
// every other entry free.
inline void InitMapCopy(uint8_t* map, uint32_t group, int32_t copy, int32_t blockSize) {
  for (int32_t i = 0; i < blockSize; ++i) map[i] = 0;
  map[kBlockType] = kBlockMap;
  PutBE32(map + kBlockNumber, MapCopyBlock(group, copy, blockSize));
  for (int32_t e = 0; e < 2; ++e) SetMapEntry(MapEntry(map, e), kBlockMap, MapCopyBlock(group, e, blockSize));
}
inline bool IsDataState(uint8_t state) { return state >= kStateDataBase && state <= kStateDataLast; }

// Free-space class of a slotted block: (free * 16) / (B - 6), 0 once it has 254 slots or more.
inline int32_t FreeSpaceClass(int32_t freeBytes, int32_t slots, int32_t blockSize) {
  if (slots >= kFullSlotCount) return 0;
  const int32_t c = (freeBytes * kFreeClasses) / (blockSize - kBlockHeadSize);
  return c < kFreeClasses ? c : kFreeClasses - 1;
}

// ----- Record pieces (X = external key length) -----
inline int32_t PieceLengthOffset(int32_t x) { return x + 1; }
inline int32_t PieceDataOffset(int32_t x) { return x + 3; }
// Stored size of a piece with `storedLength` data bytes (after compression), link included.
inline int32_t PieceSize(int32_t x, int32_t storedLength, bool linked) {
  return x + 3 + storedLength + kSerialSize + (linked ? kLinkSize : 0);
}

// ----- Chain records -----
inline uint32_t ChainNext(const uint8_t* record) { return GetBE32(record + kChainNext); }
inline uint32_t ChainPrevious(const uint8_t* record) { return GetBE32(record + kChainPrevious); }
inline int32_t ChainLength(const uint8_t* record) { return GetBE16(record + kChainLength); }

}  // namespace keyed2
}  // namespace qln
