// Kind 23's RestrictedRead: a read in sequence is served from a batch of records that one ReadBatch
// brought (read-ahead), whose size grows towards the maximum while records are read in sequence; other
// reads go one by one (ReadRecord).
#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "remote/file_requests.h"
#include "remote/remote_file.h"

namespace qln::remote {

namespace {

constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

int32_t RecordBufferSize(const RemoteFile& file) { return file.maxKeyLength + file.maxRecordLength; }

bool Batched(const RemoteFile& file, int32_t flags) {
  return (flags & kBatchedReadFlags) == kBatchedReadFlags &&
         (file.fileFlags & (kRemoteFileHasWritten | kFileLongRecords)) == 0 && file.readAhead.current != 1;
}

void GrowBatch(ReadAhead& ra) {
  if (ra.current >= ra.maximum) return;
  const int32_t step = std::max((ra.maximum - ra.current) / 2, 1);
  ra.current = step >= ra.minimum ? ra.current + step : ra.maximum;
}

// A batch entry that runs past its batch: the reply is damaged.
int32_t DamagedBatch(FileHandle* h) {
  ForgetBatch(RemoteOf(h));
  return NetworkFailure(h);
}

// Serves the entry at the cursor (the entry layout is in protocol.h). An entry that runs past the batch
// is a damaged reply: error 43.
int32_t ServeEntry(FileHandle* h, void* buffer, int32_t capacity, void* keyOut, uint8_t* keyLengthOut,
                   uint8_t keyCapacity) {
  ReadAhead& ra = RemoteOf(h).readAhead;
  const uint8_t* entry = ra.buffer.data() + ra.cursor;
  const uint32_t left = ra.length - ra.cursor;
  if (left < kBatchEntryFixedSize) return DamagedBatch(h);
  const auto status = static_cast<int32_t>(GetBE32(entry + kBatchEntryStatusOffset));
  if (status == kStatusFailed || status == kStatusNoRecord) {
    ForgetBatch(RemoteOf(h));
    return status;
  }
  const uint32_t position = GetBE32(entry + kBatchEntryPositionOffset);
  ra.pendingPosition = position;
  if (position == kNoPosition) {
    ra.active = false;
    return -1;
  }
  const int64_t recordLength = status == kStatusFillsBuffer ? std::max(capacity, 0) : status;
  // A record longer than the caller's buffer would have come as -2: the entry is damaged.
  if (recordLength < 0 || recordLength > std::max(capacity, 0) || recordLength > left - kBatchEntryFixedSize)
    return DamagedBatch(h);
  const uint8_t* record = entry + kBatchEntryRecordOffset;
  const uint8_t keyLength = record[recordLength];
  if (keyLength > left - kBatchEntryFixedSize - recordLength) return DamagedBatch(h);
  if (buffer != nullptr && capacity > 0)
    std::memcpy(buffer, record, static_cast<size_t>(std::min<int64_t>(recordLength, capacity)));
  if (keyLength > 0 && keyOut != nullptr && keyLengthOut != nullptr)
    std::memcpy(keyOut, record + recordLength + 1, std::min(keyLength, keyCapacity));
  if (keyLengthOut != nullptr) *keyLengthOut = keyLength;
  ra.cursor += kBatchEntryFixedSize + static_cast<uint32_t>(recordLength) + keyLength;
  if (ra.cursor >= ra.length) ForgetBatch(RemoteOf(h));
  GrowBatch(ra);
  return status;
}

// The handle's key limit as a ReadBatch carries it: at most 255 bytes, length 0 when none is set.
uint8_t KeyLimitLength(const FileHandle* h) {
  return static_cast<uint8_t>(std::clamp<int32_t>(h->maxKeyLength, 0, 255));
}

// Asks the server for a batch of `size` records read from `mode` on (under the handle's key limit) and
// keeps it as the batch held. Returns 0, or the read's result when no batch came.
int32_t FetchBatch(FileHandle* h, int32_t size, int32_t capacity, int32_t mode, int32_t flags) {
  RemoteFile& file = RemoteOf(h);
  ReadAhead& ra = file.readAhead;
  ForgetBatch(file);
  int32_t length = 0;
  bool delivered = false;
  {
    ExchangeScope scope(h->env);
    if (h->env->server != nullptr)
      delivered = ReadBatchRequest(*h->env->server, file.fileNumber, static_cast<uint32_t>(size),
                                   static_cast<uint32_t>(std::max(capacity, 0)), h->maxKey, KeyLimitLength(h),
                                   static_cast<uint16_t>(mode), static_cast<uint32_t>(flags), ra.buffer.data(),
                                   static_cast<uint32_t>(ra.buffer.size()), &length);
  }
  if (!delivered) return NetworkFailure(h);
  if (length <= 0 || static_cast<size_t>(length) > ra.buffer.size()) return -1;
  ra.length = static_cast<uint32_t>(length);
  ra.cursor = 0;
  ra.active = true;
  return 0;
}

int32_t ReadSingle(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut, uint8_t* keyLengthOut,
                   uint8_t keyCapacity, int32_t flags) {
  RemoteFile& file = RemoteOf(h);
  ReadAhead& ra = file.readAhead;
  if (ra.current == 1 && ra.maximum >= 2) ra.current = 2;
  ForgetBatch(file);
  const RecordOutput out{buffer, capacity, keyOut, keyLengthOut, keyCapacity};
  RecordReply reply;
  bool delivered = false;
  {
    ExchangeScope scope(h->env);
    if (h->env->server != nullptr)
      delivered = ReadRecordRequest(*h->env->server, file.fileNumber, static_cast<uint16_t>(mode),
                                    static_cast<uint32_t>(flags), out, &reply);
  }
  return delivered ? reply.status : NetworkFailure(h);
}

}  // namespace

int32_t BoundedMaximumBatch(int32_t maximum, uint32_t entryBound) {
  if (entryBound == 0 || static_cast<uint64_t>(entryBound) * static_cast<uint64_t>(maximum) <= kReadAheadBufferLimit)
    return maximum;
  return std::max<int32_t>(1, static_cast<int32_t>(kReadAheadBufferLimit / entryBound));
}

void SizeReadAhead(FileHandle* h) {
  RemoteFile& file = RemoteOf(h);
  ReadAhead& ra = file.readAhead;
  ra.minimum = PositiveVariableOr("RMK_MIN_BULK", kDefaultMinimumBatch);
  ra.maximum = PositiveVariableOr("RMK_MAX_BULK", kDefaultMaximumBatch);
  ra.current = std::max(ra.current, ra.minimum);
  const auto entryBound = static_cast<uint32_t>(RecordBufferSize(file) + file.maxKeyLength) + kReadAheadEntrySlack;
  ra.maximum = BoundedMaximumBatch(ra.maximum, entryBound);
  ra.buffer.assign(static_cast<size_t>(entryBound) * static_cast<size_t>(ra.maximum), 0);
  ForgetBatch(file);
}

void ForgetBatch(RemoteFile& file) {
  file.readAhead.active = false;
  file.readAhead.cursor = 0;
  file.readAhead.length = 0;
  file.readAhead.pendingPosition = 0;
}

void ResetReadAheadForSeek(RemoteFile& file) {
  ForgetBatch(file);
  ReadAhead& ra = file.readAhead;
  ra.current = (ra.maximum - ra.minimum) / 2;
  if (ra.current < 1) ra.current = ra.minimum;
}

int32_t RemoteRestrictedRead(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                             uint8_t* keyLengthOut, int32_t /*reserved*/, uint8_t keyCapacity, int32_t flags) {
  RemoteFile& file = RemoteOf(h);
  if (!Batched(file, flags)) {
    if (KeyLimitLength(h) == 0) return ReadSingle(h, buffer, capacity, mode, keyOut, keyLengthOut, keyCapacity, flags);
    // ReadRecord carries no key limit: a batch of one record does.
    const int32_t fetched = FetchBatch(h, 1, capacity, mode, flags);
    if (fetched != 0) return fetched;
    const int32_t result = ServeEntry(h, buffer, capacity, keyOut, keyLengthOut, keyCapacity);
    ForgetBatch(file);
    return result;
  }
  ReadAhead& ra = file.readAhead;
  if (mode != RMK_READ_NEXT || !ra.active || ra.cursor >= ra.length) {
    const int32_t fetched = FetchBatch(h, ra.current, capacity, mode, flags);
    if (fetched != 0) return fetched;
  }
  return ServeEntry(h, buffer, capacity, keyOut, keyLengthOut, keyCapacity);
}

}  // namespace qln::remote
