/*
 * Runs the requests that act on one open file and sends each to its handler through the
 * kFileRequests table. Each handler reads its fields from `in` in wire order and checks
 * in.Failed() and that each count agrees with the length sent before it, all before calling the
 * library. It then writes the library's status and any data into `out`. A false return means a
 * field was missing or a count disagreed. ServeOnFile resets the file's refusal before every
 * handler except NotOffered. The read handlers share the file's growing record area and report the
 * key through CurrentKey.
 */
#include "serve/file_requests.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "remote/protocol.h"

namespace qln::serve {

namespace {

using remote::MessageBuffer;

// A record buffer length as the library takes it: at most kMaxRecordBuffer.
int32_t RecordCapacity(uint32_t requested) { return static_cast<int32_t>(std::min(requested, kMaxRecordBuffer)); }

// The bytes of a record buffer that a read's status says were filled.
uint32_t FilledBytes(int32_t status, int32_t capacity) {
  // kStatusFillsBuffer stands for a read that filled the whole buffer, so all `capacity` bytes
  // count.
  if (status == remote::kStatusFillsBuffer) return static_cast<uint32_t>(capacity);
  // A positive status is a byte count, capped at the capacity: status 300 with capacity 256 gives
  // 256, and zero or a negative status gives no bytes.
  return status > 0 ? static_cast<uint32_t>(std::min(status, capacity)) : 0;
}

// Counted key bytes whose length must agree with the key length sent before them (-1 and 0: none).
bool TakeKeyBytes(MessageBuffer& in, int32_t keyLength, std::vector<uint8_t>* key) {
  uint32_t length = 0;
  const uint8_t* bytes = in.TakeCounted(&length);
  // A negative key length counts as zero, so keyLength -1 or 0 still needs a counted field of
  // length 0, and keyLength 10 needs exactly 10 bytes.
  if (in.Failed() || length != static_cast<uint32_t>(std::max(keyLength, 0))) return false;
  key->assign(bytes, bytes + length);
  return true;
}

// A pointer the library may read `length` bytes from (never null, so an empty key is no null pointer).
const uint8_t* KeyData(const std::vector<uint8_t>& key) {
  // The static byte gives an empty key an address the library may be handed with length 0 or -1.
  static const uint8_t kNone = 0;
  return key.empty() ? &kNone : key.data();
}

// The result of a single-record read: status; unless -1 or -4, the record, the short key and the
// position.
void PutReadResult(MessageBuffer& out, int32_t status, const uint8_t* record, int32_t capacity,
                   const uint8_t* key, uint8_t keyLength, uint32_t position) {
  out.PutI32(status);
  // A failed read or one that found no record replies with the status alone, with no record, key
  // or position after it.
  if (status == remote::kStatusFailed || status == remote::kStatusNoRecord) return;
  out.PutCounted(record, FilledBytes(status, capacity));
  out.PutShortKey(key, keyLength);
  out.PutU32(position);
}

// The client sends `capacity` and exactly that many buffer bytes. The library gets them in the
// buffer and works on it, and unless it fails, all `capacity` bytes go back.
bool ReadDict(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const uint16_t selector = in.TakeU16();
  const uint16_t capacity = in.TakeU16();
  uint32_t length = 0;
  const uint8_t* bytes = in.TakeCounted(&length);
  if (in.Failed() || length != capacity) return false;
  std::vector<uint8_t> buffer(bytes, bytes + length);
  // A capacity of 0 leaves the buffer empty, and the library then gets a null pointer.
  const int32_t status = RMK_dict(f.handle, selector, buffer.empty() ? nullptr : buffer.data(), capacity);
  out.PutI32(status);
  if (status != remote::kStatusFailed) out.PutCounted(buffer.data(), capacity);
  return true;
}

// The key length is signed: -1 and 0 both need an empty counted field (see TakeKeyBytes), and the
// library gets the sign unchanged.
bool SeekKey(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const uint16_t keyNumber = in.TakeU16();
  const int16_t keyLength = in.TakeI16();
  std::vector<uint8_t> key;
  if (!TakeKeyBytes(in, keyLength, &key)) return false;
  out.PutI32(RMK_seek(f.handle, KeyData(key), keyLength, keyNumber));
  return true;
}

bool RemoveKey(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const int16_t keyLength = in.TakeI16();
  std::vector<uint8_t> key;
  // Unlike SeekKey, a key length of 0 carries no counted field at all, but -1 still needs an empty
  // one.
  if (keyLength != 0 && !TakeKeyBytes(in, keyLength, &key)) return false;
  out.PutI32(RMK_remove(f.handle, KeyData(key), keyLength));
  return true;
}

bool GetError(ServedFile& f, MessageBuffer&, MessageBuffer& out) {
  out.PutI32(f.refusal != 0 ? f.refusal : RMK_geterrno(f.handle));
  return true;
}

bool GetPosition(ServedFile& f, MessageBuffer&, MessageBuffer& out) {
  out.PutI32(RMK_getpos(f.handle));
  return true;
}

bool SetPosition(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const uint32_t position = in.TakeU32();
  if (in.Failed()) return false;
  out.PutI32(RMK_setpos(f.handle, position));
  return true;
}

// The fields come in the order the restriction is filled. A value follows only when valueLength is
// positive, and restriction.value then points into the request's bytes.
bool PutRestriction(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const int32_t index = in.TakeI32();
  RMK_RESTRICTION restriction{};
  restriction.field = in.TakeI32();
  restriction.fieldOffset = in.TakeI32();
  restriction.fieldLength = in.TakeI32();
  restriction.compareOperator = in.TakeI32();
  restriction.scale = in.TakeI32();
  restriction.valueLength = in.TakeI32();
  if (restriction.valueLength > 0) {
    uint32_t length = 0;
    restriction.value = in.TakeCounted(&length);
    // A value count that disagrees with valueLength refuses the request even before in.Failed() is
    // looked at.
    if (length != static_cast<uint32_t>(restriction.valueLength)) return false;
  }
  if (in.Failed()) return false;
  out.PutI32(RMK_PutRestrictInfo(f.handle, index, &restriction));
  return true;
}

bool GetKey(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const uint16_t keyNumber = in.TakeU16();
  const uint16_t capacity = in.TakeU16();
  if (in.Failed()) return false;
  // At least one byte, so key.data() is not null when the client asks for capacity 0.
  std::vector<uint8_t> key(std::max<uint16_t>(capacity, 1));
  // Key number 0xFFFF asks for the active key (-1), as a 16-bit field carries it.
  const int32_t number = keyNumber == 0xFFFF ? -1 : keyNumber;
  const int32_t status = RMK_GetKey(f.handle, key.data(), capacity, number);
  out.PutI32(status);
  // What goes back is the filled part: status 12 with capacity 64 sends 12 bytes.
  if (status != remote::kStatusFailed) out.PutCounted(key.data(), FilledBytes(status, capacity));
  return true;
}

bool ReadRecord(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const int32_t capacity = RecordCapacity(in.TakeU32());
  const uint16_t mode = in.TakeU16();
  // The batched-read bits are cleared before the library sees the flags.
  const int32_t flags = in.TakeI32() & ~remote::kBatchedReadFlags;  // the client's read-ahead bits
  if (in.Failed()) return false;
  uint8_t* record = RecordArea(f, capacity);
  // 256 bytes, the room CurrentKey asks RMK_GetKey to fill.
  uint8_t key[256];
  uint8_t keyLength = 0;
  uint32_t position = 0;
  const int32_t status =
      RMK_RestrictedRead(f.handle, record, capacity, mode, key, &keyLength, &position, 0, 255, flags);
  // The key the restricted read left in `key` is replaced by the current key, fetched by the key
  // that positioned the file.
  if (status != remote::kStatusFailed && status != remote::kStatusNoRecord) keyLength = CurrentKey(f.handle, key);
  PutReadResult(out, status, record, capacity, key, keyLength, position);
  return true;
}

// Wire order: record length, counted record, key length, key bytes (only when the key length is
// positive), mode, option.
bool WriteRecord(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const uint32_t recordLength = in.TakeU32();
  uint32_t counted = 0;
  const uint8_t* record = in.TakeCounted(&counted);
  const int16_t keyLength = in.TakeI16();
  std::vector<uint8_t> key;
  if (keyLength > 0 && !TakeKeyBytes(in, keyLength, &key)) return false;
  const int32_t mode = in.TakeI32();
  const int32_t option = in.TakeI32();
  // The counted record must match the declared length, and that length must fit the int32_t the
  // library takes.
  if (in.Failed() || counted != recordLength || recordLength > INT32_MAX) return false;
  static const uint8_t kEmpty = 0;
  // A key length of 0 or below passes a null key with that length unchanged.
  out.PutI32(RMK_ExtWrite(f.handle, record != nullptr ? record : &kEmpty, static_cast<int32_t>(recordLength),
                          keyLength > 0 ? key.data() : nullptr, keyLength, mode, option));
  return true;
}

// Wire order: capacity, packet length, mode, limit-key length, limit-key bytes, then the packet
// when its length is positive.
bool ReadFirst(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const int32_t capacity = RecordCapacity(in.TakeU32());
  const uint32_t valueLength = in.TakeU32();
  const uint16_t mode = in.TakeU16();
  const uint16_t keyLength = in.TakeU16();
  std::vector<uint8_t> limit;
  // A limit key is at most 255 bytes. A length of 256 refuses the request before any bytes are
  // read.
  if (keyLength > 255 || (keyLength != 0 && !TakeKeyBytes(in, keyLength, &limit))) return false;
  const uint8_t* packet = nullptr;
  if (valueLength > 0) {
    uint32_t counted = 0;
    packet = in.TakeCounted(&counted);
    if (counted != valueLength || valueLength > INT32_MAX) return false;
  }
  if (in.Failed()) return false;
  uint8_t* record = RecordArea(f, capacity);
  uint8_t key[256];
  uint8_t keyOutLength = 0;
  uint32_t position = 0;
  // No packet at all (rather than an empty one) when none came: a packet without a length bound would
  // be read by its own counts.
  const int32_t status =
      RMK_read_FIRST(f.handle, record, capacity, mode, key, &keyOutLength, &position,
                     limit.empty() ? nullptr : limit.data(), keyLength, packet, static_cast<int32_t>(valueLength));
  // As in ReadRecord, the key sent back is the current key and not the one the read filled in.
  if (status != remote::kStatusFailed && status != remote::kStatusNoRecord) keyOutLength = CurrentKey(f.handle, key);
  PutReadResult(out, status, record, capacity, key, keyOutLength, position);
  return true;
}

// What this server does not offer on a file: the failure status, with "bad file type" for GetError.
bool NotOffered(ServedFile& f, MessageBuffer&, MessageBuffer& out) {
  out.PutI32(remote::kStatusFailed);
  f.refusal = RMK_E_BAD_FILE_TYPE;
  return true;
}

// On failure the reply is the status alone. On success it is status 1, then 13 words in the order
// of `words`, then two bytes.
bool DescribeFile(ServedFile& f, MessageBuffer&, MessageBuffer& out) {
  FileDescription description{};
  if (RMDescribeFile(f.handle, &description) != 1) {
    out.PutI32(remote::kStatusFailed);
    return true;
  }
  out.PutI32(1);
  const uint32_t words[13] = {description.maxRecordsLow, description.maxRecordsHigh, description.recordsLow,
                              description.recordsHigh,   description.parameterLow,   description.parameterHigh,
                              description.creationTime,  description.formatFlags,    description.formatCode,
                              description.maxRecordLength, description.keyCount,     description.blockSizeKiB,
                              description.segmentTotal};
  for (const uint32_t word : words) out.PutU32(word);
  out.PutU8(description.optionC);
  out.PutU8(description.separator);
  return true;
}

// The client's counts and which records it wants; the reply's counts follow the library's rules. A
// segment count above the segments described brings empty records after them, up to kMostSegmentRecords
// (a larger announced count is answered as that many).
constexpr int32_t kMostSegmentRecords = 4096;
// The client sends the first key to describe, the room it has for keys and segments, and two flags
// that say whether key and segment records are wanted.
bool DescribeIndex(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const uint32_t firstKey = in.TakeU32();
  const uint32_t keyRoom = in.TakeU32();
  const uint32_t segmentRoom = in.TakeU32();
  const bool wantKeys = in.TakeU8() != 0;
  const bool wantSegments = in.TakeU8() != 0;
  if (in.Failed()) return false;
  int32_t totalKeys = 0;
  int32_t totalSegments = 0;
  // The first call, from key 0 and with no arrays, only gets the file's total key and segment
  // counts. A first key above INT32_MAX is answered as a failure, and the connection stays open.
  if (firstKey > INT32_MAX || RMDescribeIndex(f.handle, 0, &totalKeys, &totalSegments, nullptr, nullptr) != 1) {
    out.PutI32(remote::kStatusFailed);
    return true;
  }
  const auto clamp = [](uint32_t room, int32_t most) { return static_cast<int32_t>(std::min<uint32_t>(room, static_cast<uint32_t>(most))); };
  // With 4 keys in the file, room for 10 gives 5 (the total plus one), and room for 3 gives 3.
  int32_t keyCount = keyRoom > static_cast<uint32_t>(totalKeys) ? totalKeys + 1 : static_cast<int32_t>(keyRoom);
  // With 10 segments described, room for 5000 gives 4096 and room for 20 gives 20. A file with
  // more than 4096 segments raises the bound to its own total.
  int32_t segmentCount = clamp(segmentRoom, std::max(kMostSegmentRecords, totalSegments));
  std::vector<KeyDescription> keys(static_cast<size_t>(totalKeys) + 1);
  // Sized to the larger of the described segments and the reply's count, so the loop below reads
  // only inside the array.
  std::vector<SegmentDescription> segments(static_cast<size_t>(std::max(totalSegments, segmentCount)) + 1);
  int32_t room = totalSegments;
  int32_t counted = keyCount;
  // The first call turns keyCount and segmentCount into the counts the reply announces. The second
  // fills the arrays, bounded by the copies `counted` and `room`.
  if (RMDescribeIndex(f.handle, static_cast<int32_t>(firstKey), &keyCount, &segmentCount, nullptr, nullptr) != 1 ||
      RMDescribeIndex(f.handle, static_cast<int32_t>(firstKey), &counted, &room, wantKeys ? keys.data() : nullptr,
                      wantSegments ? segments.data() : nullptr) != 1) {
    out.PutI32(remote::kStatusFailed);
    return true;
  }
  out.PutI32(1);
  out.PutU32(static_cast<uint32_t>(keyCount));
  if (keyCount != 0 && keyRoom > 0) {
    // Entries run from firstKey up to keyCount, stored from index 0: firstKey 2 and keyCount 5
    // send keys[0] to keys[2].
    for (int32_t k = static_cast<int32_t>(firstKey); k < keyCount; ++k) {
      const KeyDescription& key = keys[static_cast<size_t>(k) - firstKey];
      out.PutU32(static_cast<uint32_t>(key.length));
      out.PutU32(key.flags);
      out.PutU32(0);
      out.PutU8(key.segmentCount);
      // The name's length stops at the array's last byte, so a name with no NUL sends at most
      // sizeof name - 1 bytes.
      out.PutCounted(key.name, static_cast<uint32_t>(::strnlen(key.name, sizeof key.name - 1)));
    }
  }
  out.PutU32(static_cast<uint32_t>(segmentCount));
  if (segmentCount != 0 && segmentRoom > 0) {
    for (int32_t i = 0; i < segmentCount; ++i) {
      const SegmentDescription& segment = segments[static_cast<size_t>(i)];
      out.PutU8(segment.flags);
      out.PutU8(segment.nullCharacter);
      out.PutU32(segment.offset);  // the third word travels first
      out.PutU32(segment.fieldNumber);
      out.PutU32(segment.length);
    }
  }
  return true;
}

bool SetRawRead(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const bool on = in.TakeBool();
  if (in.Failed()) return false;
  out.PutI32(RMK_RawReadMode(f.handle, on ? 1 : 0));
  return true;
}

bool UnlockRecord(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const uint32_t argument = in.TakeU32();
  if (in.Failed()) return false;
  out.PutI32(RMK_UnlockRecord(f.handle, argument));
  return true;
}

// Here the key number comes after the key bytes, unlike in SeekKey.
bool AdjustKey(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const int16_t keyLength = in.TakeI16();
  std::vector<uint8_t> key;
  if (keyLength > 0 && !TakeKeyBytes(in, keyLength, &key)) return false;
  const uint16_t keyNumber = in.TakeU16();
  if (in.Failed()) return false;
  // The converted key stays on the server: the reply carries only the status.
  out.PutI32(RMK_keyadjust(f.handle, key.empty() ? nullptr : key.data(), keyLength, keyNumber));
  return true;
}

bool AddDict(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const uint16_t selector = in.TakeU16();
  const uint16_t length = in.TakeU16();
  std::vector<uint8_t> text;
  // The 16-bit length goes through TakeKeyBytes, so a length of 0 reads no counted field and sends
  // the library a null text.
  if (length != 0 && !TakeKeyBytes(in, length, &text)) return false;
  if (in.Failed()) return false;
  out.PutI32(RMK_dict_add(f.handle, selector, text.empty() ? nullptr : text.data(), length));
  return true;
}

bool ReportError(ServedFile&, MessageBuffer& in, MessageBuffer&) {
  in.TakeU32();  // the client's own error number: nothing to do with it here
  return !in.Failed();
}

bool ReadDirect(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const int32_t capacity = RecordCapacity(in.TakeU32());
  const uint16_t mode = in.TakeU16();
  const int32_t option1 = in.TakeI32();
  const uint32_t option2 = in.TakeU32();
  if (in.Failed()) return false;
  uint8_t* record = RecordArea(f, capacity);
  const int32_t status = RMK_ExtReadDirect(f.handle, record, capacity, mode, option1, option2);
  out.PutI32(status);
  // A positive status sends the filled bytes. A status at or below kStatusFillsBuffer sends the
  // whole buffer, but only when the capacity is not 0. Any other status sends none.
  if (status >= 1 || (status <= remote::kStatusFillsBuffer && capacity > 0)) {
    out.PutCounted(record, status >= 1 ? FilledBytes(status, capacity) : static_cast<uint32_t>(capacity));
  }
  return true;
}

using Handler = bool (*)(ServedFile&, MessageBuffer&, MessageBuffer&);

// One table row: a request code and the handler that serves it.
struct FileRequest {
  uint8_t code;
  Handler handler;
};

// kCloseFile has no row here, so ServeOnFile returns false for it, although IsFileRequest accepts
// it.
constexpr FileRequest kFileRequests[] = {
    {remote::kReadDict, ReadDict},         {remote::kSeekKey, SeekKey},
    {remote::kRemoveKey, RemoveKey},       {remote::kGetError, GetError},
    {remote::kGetPosition, GetPosition},   {remote::kSetPosition, SetPosition},
    {remote::kPutRestriction, PutRestriction}, {remote::kGetKey, GetKey},
    {remote::kReadRecord, ReadRecord},     {remote::kWriteRecord, WriteRecord},
    {remote::kReadFirst, ReadFirst},       {remote::kDescribeFile, DescribeFile},
    {remote::kDescribeIndex, DescribeIndex},  {remote::kDropKey, NotOffered},
    {remote::kSetRawRead, SetRawRead},     {remote::kUnlockRecord, UnlockRecord},
    {remote::kAdjustKey, AdjustKey},       {remote::kAddDict, AddDict},
    {remote::kReportError, ReportError},   {remote::kReadBatch, ReadBatch},
    {remote::kReadDirect, ReadDirect},     {remote::kLoadFile, LoadFile},
};

// A linear search that returns the first row with the code, or null for a code with no row.
const FileRequest* FindFileRequest(uint8_t code) {
  for (const FileRequest& request : kFileRequests) {
    if (request.code == code) return &request;
  }
  return nullptr;
}

}  // namespace

// The area only grows. The extra byte keeps data() from being null when the capacity is 0. A
// pointer from an earlier call can be moved by a later, larger request.
uint8_t* RecordArea(ServedFile& file, int32_t capacity) {
  const size_t needed = static_cast<size_t>(capacity) + 1;
  if (file.record.size() < needed) file.record.resize(needed);
  return file.record.data();
}

// Asks for the active key (-1) with 256 bytes of room. A negative result becomes 0, and anything
// above 255 becomes 255, to fit the one-byte length.
uint8_t CurrentKey(FileHandle* handle, uint8_t* key) {
  const int32_t length = RMK_GetKey(handle, key, 256, -1);
  return static_cast<uint8_t>(std::clamp(length, 0, 255));
}

bool IsFileRequest(uint8_t code) { return code == remote::kCloseFile || FindFileRequest(code) != nullptr; }

bool ServeOnFile(uint8_t code, ServedFile& file, MessageBuffer& in, MessageBuffer& out) {
  const FileRequest* request = FindFileRequest(code);
  if (request == nullptr) return false;
  // Every handler but NotOffered starts with no refusal on the file.
  if (request->handler != NotOffered) file.refusal = 0;
  return request->handler(file, in, out);
}

// The reply has the form a client expects for each code. kReportError gets an empty reply, like
// ReportError's. kGetError gets RMK_E_BAD_HANDLE, and the batch requests get zero counts.
void ReplyUnknownFile(uint8_t code, MessageBuffer& out) {
  switch (code) {
    case remote::kReportError:
      return;  // the empty reply
    case remote::kGetError:
      out.PutI32(RMK_E_BAD_HANDLE);
      return;
    case remote::kReadBatch:
      out.PutU32(0);
      return;
    case remote::kLoadFile:
      out.PutU32(0);
      out.PutCounted(nullptr, 0);
      out.PutU32(0);
      return;
    default:
      out.PutI32(remote::kStatusFailed);
  }
}

}  // namespace qln::serve
