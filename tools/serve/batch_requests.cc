// The two requests that answer with many records at once: a read-ahead batch, and a whole file for a
// client that keeps every record of a small file.
#include <algorithm>
#include <vector>

#include "common/bytes.h"
#include "remote/protocol.h"
#include "serve/file_requests.h"

namespace qln::serve {

namespace {

using remote::MessageBuffer;

// The largest whole-file load; a file larger than this is answered as empty (see LoadFile).
constexpr size_t kMaxLoadBytes = 64u << 20;
// The longest record a cache entry's 16-bit length can carry.
constexpr int32_t kMaxCachedRecord = 0xFFFF;

void AppendBE32(std::vector<uint8_t>* bytes, uint32_t value) {
  uint8_t field[4];
  PutBE32(field, value);
  bytes->insert(bytes->end(), field, field + 4);
}

void AppendBE16(std::vector<uint8_t>* bytes, uint16_t value) {
  uint8_t field[2];
  PutBE16(field, value);
  bytes->insert(bytes->end(), field, field + 2);
}

// One batch entry: status, position, record bytes, key length and key. An entry that ends its batch
// (-1 or -4) carries position 0, no record and no key.
void AppendBatchEntry(std::vector<uint8_t>* batch, int32_t status, uint32_t position, const uint8_t* record,
                      uint32_t recordBytes, const uint8_t* key, uint8_t keyLength) {
  AppendBE32(batch, static_cast<uint32_t>(status));
  AppendBE32(batch, position);
  batch->insert(batch->end(), record, record + recordBytes);
  batch->push_back(keyLength);
  batch->insert(batch->end(), key, key + keyLength);
}

bool EndsBatch(int32_t status) { return status == remote::kStatusFailed || status == remote::kStatusNoRecord; }

}  // namespace

bool ReadBatch(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const uint32_t wanted = std::min(in.TakeU32(), kMaxBatchRecords);
  const int32_t capacity = static_cast<int32_t>(std::min(in.TakeU32(), kMaxRecordBuffer));
  // The client's key limit, set on the handle before the batch is read (length 0: none).
  const uint8_t keyLimitLength = in.TakeU8();
  uint32_t limitBytes = 0;
  const uint8_t* keyLimit = keyLimitLength != 0 ? in.TakeCounted(&limitBytes) : nullptr;
  const uint16_t mode = in.TakeU16();
  const int32_t flags = in.TakeI32() & ~remote::kBatchedReadFlags;
  if (in.Failed() || limitBytes != keyLimitLength) return false;
  RMK_PutMaxKeyInfo(f.handle, keyLimit, keyLimitLength);
  constexpr uint8_t keyCapacity = 255;

  uint8_t* record = RecordArea(f, capacity);
  std::vector<uint8_t>& batch = f.entries;
  batch.clear();
  uint8_t key[256];
  int32_t readMode = mode;
  for (uint32_t i = 0; i < wanted && batch.size() < kMaxBatchBytes; ++i) {
    uint8_t keyLength = 0;
    uint32_t position = 0;
    const int32_t status = RMK_RestrictedRead(f.handle, record, capacity, readMode, key, &keyLength,
                                              &position, 0, keyCapacity, flags);
    if (EndsBatch(status)) {
      AppendBatchEntry(&batch, status, 0, nullptr, 0, nullptr, 0);
      break;
    }
    const uint32_t recordBytes = status == remote::kStatusFillsBuffer
                                     ? static_cast<uint32_t>(capacity)
                                     : static_cast<uint32_t>(std::clamp(status, 0, capacity));
    keyLength = CurrentKey(f.handle, key);
    AppendBatchEntry(&batch, status, position, record, recordBytes, key, std::min(keyLength, keyCapacity));
    // The rest of the batch follows in key order; a record lock asked for the first is asked for each.
    readMode = RMK_READ_NEXT | (mode & RMK_READ_LOCK);
  }
  out.PutU32(static_cast<uint32_t>(batch.size()));
  if (!batch.empty()) out.PutCounted(batch.data(), static_cast<uint32_t>(batch.size()));
  return true;
}

// Every record in the order of the key asked for, as cache entries. A file whose records cannot all
// travel this way (a record longer than 65535 bytes, a load above kMaxLoadBytes, a read that fails) is
// answered with no entries and a largest entry size of 0.
bool LoadFile(ServedFile& f, MessageBuffer& in, MessageBuffer& out) {
  const int32_t keyNumber = in.TakeI32();
  if (in.Failed()) return false;
  std::vector<uint8_t> entries;  // once per file: not kept after the reply
  uint32_t largest = 0;
  bool complete = false;
  // An empty key positions before the key's first record (and reports that no key equals it).
  if (RMK_seek(f.handle, "", -1, keyNumber) == 0 || RMK_geterrno(f.handle) == RMK_E_INVALID_KEY) {
    uint8_t* record = RecordArea(f, kMaxCachedRecord);
    uint8_t key[256];
    for (;;) {
      uint8_t keyLength = 0;
      const int32_t status = RMK_RestrictedRead(f.handle, record, kMaxCachedRecord, RMK_READ_NEXT, key,
                                                &keyLength, nullptr, 0, 255, RMK_RESTRICT_IGNORE);
      if (status == remote::kStatusNoRecord || (status < 0 && RMK_geterrno(f.handle) == RMK_E_END_OF_FILE)) {
        complete = true;
        break;
      }
      if (status < 0 || entries.size() > kMaxLoadBytes) break;
      keyLength = CurrentKey(f.handle, key);
      const size_t start = entries.size();
      entries.push_back(keyLength);
      entries.insert(entries.end(), key, key + keyLength);
      AppendBE16(&entries, static_cast<uint16_t>(status));
      entries.insert(entries.end(), record, record + status);
      largest = std::max(largest, static_cast<uint32_t>(entries.size() - start));
    }
  }
  if (!complete) {
    entries.clear();
    largest = 0;
  }
  out.PutU32(largest);
  out.PutCounted(entries.data(), static_cast<uint32_t>(entries.size()));
  out.PutU32(static_cast<uint32_t>(entries.size()));
  return true;
}

}  // namespace qln::serve
