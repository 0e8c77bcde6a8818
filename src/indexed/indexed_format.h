// The on-disk layout of an indexed file: fixed-length records addressed by record number, behind a
// 512-byte header. All integers are big-endian.
//
//   offset 0                8        10               14               18     19     20        512
//   +-----------------------+--------+----------------+----------------+------+------+---------+
//   | magic "[Zodido]" or   | record | maximum number | records in use | opt- | sep- | zero    |
//   | "[Rodivu]"            | length | of records     | (high-water    | ions | ara- | bytes   |
//   |                       | (16)   | (32, 0: none)  | mark, 32)      |      | tor  |         |
//   +-----------------------+--------+----------------+----------------+------+------+---------+
//   512: record 0 | record 1 | record 2 | ...   record n at 512 + n x record length
//
// The count is one more than the highest record number ever written; it alone bounds the readable
// records (there is no end marker and no chain of deleted records). Records are raw bytes of exactly
// the record length; a shorter record is stored padded with zero bytes. The library reads and rewrites
// only the first 20 header bytes.
//
// Options: 0x08 the byte at offset 19 is the field separator; 0x10 the records have no field separator
// (wins over 0x08). Neither bit: fields are separated by 0x8A.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace qln::indexed {

constexpr int kMagicLength = 8;
constexpr char kMagicPrimary[] = "[Zodido]";
constexpr char kMagicAlternate[] = "[Rodivu]";

constexpr int kHeaderRecordLength = 8;   // 16-bit
constexpr int kHeaderMaxRecords = 10;    // 32-bit, 0: no limit
constexpr int kHeaderRecordCount = 14;   // 32-bit
constexpr int kHeaderOptions = 18;
constexpr int kHeaderSeparator = 19;
constexpr int kHeaderUsedBytes = 20;     // the part the library reads and rewrites
constexpr int kHeaderSize = 512;         // record 0 starts here

constexpr uint8_t kOptionOwnSeparator = 0x08;
constexpr uint8_t kOptionNoSeparator = 0x10;
constexpr int32_t kDefaultSeparator = 0x8A;
constexpr int32_t kNoSeparator = -1;

// A record's key is its number written as this many decimal digits.
constexpr int kRecordNumberDigits = 8;

inline bool HasIndexedMagic(const uint8_t* header) {
  return std::memcmp(header, kMagicPrimary, kMagicLength) == 0 ||
         std::memcmp(header, kMagicAlternate, kMagicLength) == 0;
}
inline int32_t RecordLength(const uint8_t* header) { return GetBE16(header + kHeaderRecordLength); }
inline uint32_t MaxRecords(const uint8_t* header) { return GetBE32(header + kHeaderMaxRecords); }
inline uint32_t RecordCount(const uint8_t* header) { return GetBE32(header + kHeaderRecordCount); }
inline void SetRecordCount(uint8_t* header, uint32_t count) { PutBE32(header + kHeaderRecordCount, count); }

inline int32_t FieldSeparator(const uint8_t* header) {
  const uint8_t options = header[kHeaderOptions];
  if ((options & kOptionNoSeparator) != 0) return kNoSeparator;
  if ((options & kOptionOwnSeparator) != 0) return header[kHeaderSeparator];
  return kDefaultSeparator;
}

// Where record `number` starts in the file.
inline uint64_t RecordOffset(uint32_t number, int32_t recordLength) {
  return kHeaderSize + static_cast<uint64_t>(number) * static_cast<uint64_t>(recordLength);
}

}  // namespace qln::indexed
