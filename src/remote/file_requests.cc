/*
 * Builds and answers the per-file requests of the network file protocol. Each public function
 * starts a request with its code and the file number, appends its own arguments in the order the
 * server reads them, runs one Exchange, and then takes the reply's fields from the connection's
 * buffer. Fields are taken into locals and copied to the caller's outputs only after ReplyTaken
 * succeeds, so a false return leaves those outputs as they were. The anonymous-namespace helpers
 * cover the common reply shapes: a bare status, a status with counted bytes, and a record with its
 * key and position.
 */
#include "remote/file_requests.h"

#include <algorithm>
#include <cstring>

namespace qln::remote {

namespace {

// Every file request begins with its code and then the file number as a u32; callers append their
// own fields to the returned buffer.
MessageBuffer& BeginFileRequest(NetConnection& c, uint8_t code, uint32_t file) {
  MessageBuffer& m = BeginRequest(c, code);
  m.PutU32(file);
  return m;
}

// A reply that is only an i32 status.
bool StatusReply(NetConnection& c, int32_t* status) {
  // The status is held in a local and stored only after ReplyTaken succeeds, so on a false return
  // *status keeps the caller's value.
  if (!Exchange(c)) return false;
  const int32_t value = c.buffer.TakeI32();
  if (!ReplyTaken(c)) return false;
  *status = value;
  return true;
}

// A reply of an i32 status and, unless it is -1, counted bytes for the caller's buffer of `capacity`.
bool StatusAndBytesReply(NetConnection& c, void* buffer, uint16_t capacity, int32_t* status) {
  if (!Exchange(c)) return false;
  const int32_t value = c.buffer.TakeI32();
  // A failed status carries no bytes, so nothing more is taken. With no buffer the capacity passed
  // is 0, so any nonzero count marks the buffer failed instead of writing through null; e.g. a
  // count of 5 against capacity 0 takes nothing.
  if (value != kStatusFailed) c.buffer.TakeCountedInto(buffer, buffer != nullptr ? capacity : 0);
  if (!ReplyTaken(c)) return false;
  *status = value;
  return true;
}

// Key bytes after a 16-bit key length: counted, and empty for a length below 1.
void PutKey(MessageBuffer& m, const void* key, int16_t keyLength) {
  // A length of 0 sends only the length. A negative length is still followed by a count of 0
  // bytes, e.g. -3 goes as I16 -3 then U32 0.
  m.PutI16(keyLength);
  if (keyLength != 0) m.PutCounted(key, keyLength > 0 ? static_cast<uint32_t>(keyLength) : 0);
}

// The fields of a record-reading reply after its status.
void TakeRecord(MessageBuffer& m, const RecordOutput& out, RecordReply* reply) {
  reply->status = m.TakeI32();
  // Only these two statuses end the reply here; any other value, including other negative ones, is
  // followed by record bytes, a key and a position.
  if (reply->status == kStatusFailed || reply->status == kStatusNoRecord) return;
  // A length beyond the caller's buffer is no record the server could have read into it.
  if (reply->status > std::max(out.capacity, 0)) {
    // Once the buffer has failed, every later take yields zero or null, so stopping here leaves
    // reply->position at its default 0.
    m.MarkFailed();
    return;
  }
  // Without a buffer the record bytes are still taken and dropped, so the key and position that
  // follow are read from the right offset.
  if (out.buffer != nullptr && out.capacity > 0) {
    m.TakeCountedInto(out.buffer, static_cast<uint32_t>(out.capacity));
  } else {
    uint32_t ignored = 0;
    m.TakeCounted(&ignored);
  }
  uint8_t keyLength = 0;
  const uint8_t* key = m.TakeShortKey(&keyLength);
  // The key is cut to keyCapacity bytes, e.g. a 12-byte key into a capacity of 8 copies 8.
  // TakeShortKey returns null for a key length of 0 or a malformed key, and nothing is copied
  // then.
  if (out.keyOut != nullptr && key != nullptr) std::memcpy(out.keyOut, key, std::min(keyLength, out.keyCapacity));
  // The length reported is the one received, not the cut one, and it is written only while the
  // buffer has not failed.
  if (out.keyLengthOut != nullptr && !m.Failed()) *out.keyLengthOut = keyLength;
  reply->position = m.TakeU32();
}

// The reply's status and position reach *reply only for a whole reply, but the record bytes and
// the key outputs in `out` are written by TakeRecord as it reads them, before ReplyTaken is
// checked.
bool RecordReplyOf(NetConnection& c, const RecordOutput& out, RecordReply* reply) {
  if (!Exchange(c)) return false;
  RecordReply taken;
  TakeRecord(c.buffer, out, &taken);
  if (!ReplyTaken(c)) return false;
  *reply = taken;
  return true;
}

}  // namespace

bool CloseFileRequest(NetConnection& c, uint32_t file, int32_t* status) {
  BeginFileRequest(c, kCloseFile, file);
  return StatusReply(c, status);
}

// The caller's buffer is both sent and received into: its `length` bytes go out counted, and the
// reply may overwrite them with up to `length` bytes.
bool ReadDictRequest(NetConnection& c, uint32_t file, uint16_t selector, void* buffer, uint16_t length,
                     int32_t* status) {
  MessageBuffer& m = BeginFileRequest(c, kReadDict, file);
  m.PutU16(selector);
  m.PutU16(length);
  m.PutCounted(buffer, length);
  return StatusAndBytesReply(c, buffer, length, status);
}

bool SeekKeyRequest(NetConnection& c, uint32_t file, uint16_t keyNumber, const void* key, int16_t keyLength,
                    int32_t* status) {
  MessageBuffer& m = BeginFileRequest(c, kSeekKey, file);
  m.PutU16(keyNumber);
  m.PutI16(keyLength);
  // Unlike PutKey, a count always follows the length here, empty for a length of 0 or below.
  m.PutCounted(key, keyLength > 0 ? static_cast<uint32_t>(keyLength) : 0);
  return StatusReply(c, status);
}

bool RemoveKeyRequest(NetConnection& c, uint32_t file, const void* key, int16_t keyLength, int32_t* status) {
  PutKey(BeginFileRequest(c, kRemoveKey, file), key, keyLength);
  return StatusReply(c, status);
}

// The reply's single i32 is the error number rather than a status.
bool GetErrorRequest(NetConnection& c, uint32_t file, int32_t* number) {
  BeginFileRequest(c, kGetError, file);
  return StatusReply(c, number);
}

// The reply's single i32 is the position rather than a status.
bool GetPositionRequest(NetConnection& c, uint32_t file, int32_t* position) {
  BeginFileRequest(c, kGetPosition, file);
  return StatusReply(c, position);
}

bool SetPositionRequest(NetConnection& c, uint32_t file, uint32_t position, int32_t* status) {
  BeginFileRequest(c, kSetPosition, file).PutU32(position);
  return StatusReply(c, status);
}

bool PutRestrictionRequest(NetConnection& c, uint32_t file, uint32_t index, const RMK_RESTRICTION& restriction,
                           int32_t* status) {
  MessageBuffer& m = BeginFileRequest(c, kPutRestriction, file);
  m.PutU32(index);
  m.PutI32(restriction.field);
  m.PutI32(restriction.fieldOffset);
  m.PutI32(restriction.fieldLength);
  m.PutI32(restriction.compareOperator);
  m.PutI32(restriction.scale);
  m.PutI32(restriction.valueLength);
  // The value length is always sent; the value bytes follow only when it is positive.
  if (restriction.valueLength > 0) m.PutCounted(restriction.value, static_cast<uint32_t>(restriction.valueLength));
  return StatusReply(c, status);
}

bool GetKeyRequest(NetConnection& c, uint32_t file, uint16_t keyNumber, void* buffer, uint16_t capacity,
                   int32_t* status) {
  MessageBuffer& m = BeginFileRequest(c, kGetKey, file);
  m.PutU16(keyNumber);
  // Only the capacity is sent; the key comes back counted and must fit in it.
  m.PutU16(capacity);
  return StatusAndBytesReply(c, buffer, capacity, status);
}

bool ReadRecordRequest(NetConnection& c, uint32_t file, uint16_t mode, uint32_t flags, const RecordOutput& out,
                       RecordReply* reply) {
  MessageBuffer& m = BeginFileRequest(c, kReadRecord, file);
  // A negative capacity is announced as 0.
  m.PutU32(static_cast<uint32_t>(std::max(out.capacity, 0)));
  m.PutU16(mode);
  m.PutU32(flags);
  return RecordReplyOf(c, out, reply);
}

bool WriteRecordRequest(NetConnection& c, uint32_t file, const void* record, uint32_t length, const void* key,
                        int16_t keyLength, uint32_t mode, uint32_t option, int32_t* status) {
  MessageBuffer& m = BeginFileRequest(c, kWriteRecord, file);
  m.PutU32(length);
  m.PutCounted(record, length);
  m.PutI16(keyLength);
  // A key length of 0 or below sends no count after it, unlike SeekKeyRequest.
  if (keyLength > 0) m.PutCounted(key, static_cast<uint32_t>(keyLength));
  m.PutU32(mode);
  m.PutU32(option);
  return StatusReply(c, status);
}

bool ReadFirstRequest(NetConnection& c, uint32_t file, uint16_t mode, const void* limitKey, uint8_t limitLength,
                      const void* packet, uint32_t packetLength, const RecordOutput& out, RecordReply* reply) {
  MessageBuffer& m = BeginFileRequest(c, kReadFirst, file);
  // The field order differs from ReadRecordRequest: capacity, packet length, mode, limit length,
  // then the limit key if its length is nonzero and the packet if its length is positive.
  m.PutU32(static_cast<uint32_t>(std::max(out.capacity, 0)));
  m.PutU32(packetLength);
  m.PutU16(mode);
  m.PutU16(limitLength);
  if (limitLength != 0) m.PutCounted(limitKey, limitLength);
  if (packetLength > 0) m.PutCounted(packet, packetLength);
  return RecordReplyOf(c, out, reply);
}

bool DescribeFileRequest(NetConnection& c, uint32_t file, RemoteFileDescription* description) {
  MessageBuffer& m = BeginFileRequest(c, kDescribeFile, file);
  if (!Exchange(c)) return false;
  // A failed status returns false straight away, without calling ReplyTaken, and *description is
  // untouched.
  if (m.TakeI32() == kStatusFailed) return false;
  RemoteFileDescription taken{};
  // Thirteen words and then two bytes are taken in the order they travel; a short reply yields
  // zeros and marks the buffer failed.
  for (uint32_t& word : taken.words) word = m.TakeU32();
  for (uint8_t& byte : taken.bytes) byte = m.TakeU8();
  if (!ReplyTaken(c)) return false;
  *description = taken;
  return true;
}

namespace {

// name takes at most sizeof name - 1 bytes, and the zeroed struct keeps its last byte 0, so name
// always ends in a NUL.
RemoteKeyDescription TakeKeyDescription(MessageBuffer& m) {
  RemoteKeyDescription key{};
  for (uint32_t& word : key.words) word = m.TakeU32();
  key.flag = m.TakeU8();
  m.TakeCountedInto(key.name, sizeof key.name - 1);
  return key;
}

// The two bytes come first, then the words, with the third word travelling before the first and
// second.
RemoteSegmentDescription TakeSegmentDescription(MessageBuffer& m) {
  RemoteSegmentDescription segment{};
  for (uint8_t& byte : segment.bytes) byte = m.TakeU8();
  segment.words[2] = m.TakeU32();  // the third travels first
  segment.words[0] = m.TakeU32();
  segment.words[1] = m.TakeU32();
  return segment;
}

}  // namespace

bool DescribeIndexRequest(NetConnection& c, uint32_t file, uint32_t firstKey, uint32_t keyCapacity,
                          uint32_t segmentCapacity, RemoteIndexDescription* description) {
  MessageBuffer& m = BeginFileRequest(c, kDescribeIndex, file);
  m.PutU32(firstKey);
  m.PutU32(keyCapacity);
  m.PutU32(segmentCapacity);
  // The two flags tell the server whether key and segment records are wanted at all.
  m.PutU8(keyCapacity > 0 ? 1 : 0);
  m.PutU8(segmentCapacity > 0 ? 1 : 0);
  if (!Exchange(c)) return false;
  RemoteIndexDescription taken;
  taken.status = m.TakeI32();
  // Statuses 0 and kStatusFailed carry nothing more; any other status is followed by the key
  // count, the key records, the segment count and the segment records.
  if (taken.status != kStatusFailed && taken.status != 0) {
    taken.keyCount = m.TakeU32();
    // Records the reply holds beyond the capacity fail it: it cannot carry more than it announced room for.
    if (taken.keyCount != 0 && keyCapacity > 0) {
      // The reply holds keyCount - firstKey key records, e.g. keyCount 10 and firstKey 4 take 6. A
      // firstKey at or above keyCount takes none.
      const uint32_t records = taken.keyCount > firstKey ? taken.keyCount - firstKey : 0;
      // The loop also ends as soon as the buffer has failed, so an announced count larger than the
      // reply stops at the first missing record.
      for (uint32_t i = 0; i < records && !m.Failed(); ++i) taken.keys.push_back(TakeKeyDescription(m));
    }
    // When no keys are wanted (keyCapacity 0), no key records are taken, so the segment count is
    // read straight after the key count.
    taken.segmentCount = m.TakeU32();
    if (taken.segmentCount != 0 && segmentCapacity > 0) {
      for (uint32_t i = 0; i < taken.segmentCount && !m.Failed(); ++i)
        taken.segments.push_back(TakeSegmentDescription(m));
    }
  }
  if (!ReplyTaken(c)) return false;
  *description = std::move(taken);
  return true;
}

bool DropKeyRequest(NetConnection& c, uint32_t file, uint32_t keyNumber, int32_t* status) {
  BeginFileRequest(c, kDropKey, file).PutU32(keyNumber);
  return StatusReply(c, status);
}

bool SetRawReadRequest(NetConnection& c, uint32_t file, bool on, int32_t* status) {
  BeginFileRequest(c, kSetRawRead, file).PutBool(on);
  return StatusReply(c, status);
}

bool UnlockRecordRequest(NetConnection& c, uint32_t file, uint32_t argument, int32_t* status) {
  BeginFileRequest(c, kUnlockRecord, file).PutU32(argument);
  return StatusReply(c, status);
}

bool AdjustKeyRequest(NetConnection& c, uint32_t file, const void* key, int16_t keyLength, uint16_t keyNumber,
                      int32_t* status) {
  MessageBuffer& m = BeginFileRequest(c, kAdjustKey, file);
  // Here the key comes before the key number.
  m.PutI16(keyLength);
  if (keyLength > 0) m.PutCounted(key, static_cast<uint32_t>(keyLength));
  m.PutU16(keyNumber);
  return StatusReply(c, status);
}

bool AddDictRequest(NetConnection& c, uint32_t file, uint16_t selector, const void* text, uint16_t length,
                    int32_t* status) {
  MessageBuffer& m = BeginFileRequest(c, kAddDict, file);
  m.PutU16(selector);
  m.PutU16(length);
  // An empty text sends only its zero length.
  if (length != 0) m.PutCounted(text, length);
  return StatusReply(c, status);
}

// Only the exchange's outcome is returned; no field of the reply is taken.
bool ReportErrorRequest(NetConnection& c, uint32_t file, uint32_t number) {
  BeginFileRequest(c, kReportError, file).PutU32(number);
  return Exchange(c);  // the reply frame only completes the exchange
}

bool ReadBatchRequest(NetConnection& c, uint32_t file, uint32_t batchSize, uint32_t recordCapacity,
                      const uint8_t* keyLimit, uint8_t keyLimitLength, uint16_t mode, uint32_t flags, uint8_t* batch,
                      uint32_t capacity, int32_t* length) {
  MessageBuffer& m = BeginFileRequest(c, kReadBatch, file);
  m.PutU32(batchSize);
  m.PutU32(recordCapacity);
  // The key limit length is a u8 here, and its counted bytes follow only when it is nonzero.
  m.PutU8(keyLimitLength);
  if (keyLimitLength != 0) m.PutCounted(keyLimit, keyLimitLength);
  m.PutU16(mode);
  m.PutU32(flags);
  if (!Exchange(c)) return false;
  const int32_t announced = m.TakeI32();
  // The batch is taken only when its announced length is 1 to capacity; e.g. 300 with a capacity
  // of 256 takes nothing, and *length still becomes 300, which tells the caller nothing was
  // received.
  if (announced > 0 && static_cast<uint32_t>(announced) <= capacity) {
    if (m.TakeCountedInto(batch, static_cast<uint32_t>(announced)) != static_cast<uint32_t>(announced)) {
      c.broken = true;  // a batch shorter than announced
      return false;
    }
  }
  if (!ReplyTaken(c)) return false;
  *length = announced;
  return true;
}

bool ReadDirectRequest(NetConnection& c, uint32_t file, void* buffer, int32_t capacity, uint16_t mode,
                       uint32_t option1, uint32_t option2, int32_t* status) {
  MessageBuffer& m = BeginFileRequest(c, kReadDirect, file);
  // A null buffer or a capacity of 0 or below announces a room of 0.
  const uint32_t room = buffer != nullptr && capacity > 0 ? static_cast<uint32_t>(capacity) : 0;
  m.PutU32(room);
  m.PutU16(mode);
  m.PutU32(option1);
  m.PutU32(option2);
  if (!Exchange(c)) return false;
  int32_t value = m.TakeI32();
  // A positive status is replaced by the byte count actually received, which is at most room.
  if (value >= 1) {
    value = static_cast<int32_t>(m.TakeCountedInto(buffer, room));
  } else if (value <= kStatusFillsBuffer && room > 0) {
    m.TakeCountedInto(buffer, room);
  }
  if (!ReplyTaken(c)) return false;
  *status = value;
  return true;
}

bool LoadFileRequest(NetConnection& c, uint32_t file, uint32_t keyNumber, uint32_t records,
                     std::vector<uint8_t>* area, uint32_t* entryBytes) {
  MessageBuffer& m = BeginFileRequest(c, kLoadFile, file);
  m.PutU32(keyNumber);
  if (!Exchange(c)) return false;
  // largest is widened to 64 bits so largest x records cannot wrap; e.g. 70000 x 70000 is about
  // 4.9e9, beyond the u32 range.
  const uint64_t largest = m.TakeU32();
  const uint64_t size = largest * records;
  uint32_t length = 0;
  const uint8_t* entries = m.TakeCounted(&length);
  const uint32_t count = m.TakeU32();
  // Entries beyond largest entry x records, or a count of bytes the entries do not have, fail the reply.
  if (m.Failed() || length > size || count > length) {
    // A bad reply marks the connection broken here directly, without going through ReplyTaken.
    c.broken = true;
    return false;
  }
  // Only the first count bytes of the entries are kept, and the check count <= length keeps this
  // copy inside them.
  area->assign(entries, entries + count);
  *entryBytes = count;
  return true;
}

}  // namespace qln::remote
