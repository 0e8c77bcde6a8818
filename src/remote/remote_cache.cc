// Kind 24: every record of a small file held in memory (the cache area's layout is drawn in
// remote_file.h), loaded by the first seek or direct read, served without requests until the handle
// writes or the cache cannot serve a call; then the handle is kind 23 for good.
#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "core/errors.h"
#include "remote/file_requests.h"
#include "remote/remote_file.h"

namespace qln::remote {

int32_t RemoteSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber);
int32_t RemoteReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t option1,
                         uint32_t option2);

namespace {

struct CacheEntry {
  const uint8_t* key;
  uint8_t keyLength;
  const uint8_t* record;
  uint16_t recordLength;
};

// Indexes the entries of the area: false when one runs past it.
bool IndexEntries(RecordCache& cache, size_t most) {
  cache.entries.clear();
  const size_t size = cache.area.size();
  size_t offset = 0;
  while (offset < size && cache.entries.size() < most) {
    const size_t keyLength = cache.area[offset];
    if (size - offset < kCacheEntryFixedSize + keyLength) return false;
    const size_t recordLength = GetBE16(cache.area.data() + offset + 1 + keyLength);
    const size_t entrySize = kCacheEntryFixedSize + keyLength + recordLength;
    if (size - offset < entrySize) return false;
    cache.entries.push_back(static_cast<uint32_t>(offset));
    offset += entrySize;
  }
  return true;
}

CacheEntry EntryAt(const RecordCache& cache, size_t index) {
  const uint8_t* at = cache.area.data() + cache.entries[index];
  CacheEntry entry{at + 1, at[0], nullptr, 0};
  entry.recordLength = GetBE16(at + 1 + entry.keyLength);
  entry.record = at + kCacheEntryFixedSize + entry.keyLength;
  return entry;
}

// LoadFile for `keyNumber`. A transport failure or an area whose entries do not hold together fails the
// load (the connection is then broken: error 43 follows on the fall-back's request).
bool LoadCache(FileHandle* h, int32_t keyNumber) {
  RemoteFile& file = RemoteOf(h);
  RecordCache& cache = file.cache;
  uint32_t entryBytes = 0;
  ExchangeScope scope(h->env);
  NetConnection* c = h->env->server;
  if (c == nullptr || !LoadFileRequest(*c, file.fileNumber, static_cast<uint32_t>(keyNumber),
                                       static_cast<uint32_t>(file.recordCount), &cache.area, &entryBytes))
    return false;
  if (!IndexEntries(cache, static_cast<size_t>(file.recordCount))) {
    c->broken = true;
    return false;
  }
  cache.loaded = true;
  cache.keyNumber = keyNumber;
  cache.cursor = 0;
  cache.betweenKeys = false;
  cache.badPosition = false;
  return true;
}

// The sought key against an entry's key over the sought key's length: <0, 0 or >0 as memcmp.
int CompareKey(const CacheEntry& entry, const uint8_t* key, size_t length) {
  const int common = std::memcmp(entry.key, key, std::min<size_t>(entry.keyLength, length));
  if (common != 0) return common;
  return entry.keyLength < length ? -1 : 0;
}

int32_t CopyRecord(const CacheEntry& entry, void* buffer, int32_t capacity) {
  const int32_t length = std::min<int32_t>(entry.recordLength, std::max(capacity, 0));
  if (buffer != nullptr && length > 0) std::memcpy(buffer, entry.record, static_cast<size_t>(length));
  return buffer != nullptr ? length : 0;
}

// The entry whose offset is `position`, or entries.size() when none starts there.
size_t EntryOfPosition(const RecordCache& cache, uint32_t position) {
  const auto found = std::lower_bound(cache.entries.begin(), cache.entries.end(), position);
  if (found == cache.entries.end() || *found != position) return cache.entries.size();
  return static_cast<size_t>(found - cache.entries.begin());
}

// Moves the cursor as a read of `mode` does; raises 4 when no entry is there.
void StepCursor(FileHandle* h, RecordCache& cache, int32_t mode, uint32_t position) {
  const size_t count = cache.entries.size();
  if (cache.badPosition && (mode == RMK_READ_CURRENT || mode == RMK_READ_NEXT || mode == RMK_READ_PREVIOUS))
    RaiseError(h, RMK_E_END_OF_FILE);
  switch (mode) {
    case RMK_READ_CURRENT:
      break;
    case RMK_READ_NEXT:
      // After a seek that stopped between two keys the cursor's entry is the next one.
      if (!cache.betweenKeys && cache.cursor < count) cache.cursor += 1;
      break;
    case RMK_READ_PREVIOUS:
      if (cache.cursor == 0) RaiseError(h, RMK_E_END_OF_FILE);
      cache.cursor -= 1;
      break;
    default: {
      const size_t index = EntryOfPosition(cache, position);
      if (index == count) RaiseError(h, RMK_E_END_OF_FILE);
      cache.cursor = index;
      cache.badPosition = false;
    }
  }
  cache.betweenKeys = false;
  if (cache.cursor >= count) RaiseError(h, RMK_E_END_OF_FILE);
}

}  // namespace

void FallBackToRemote(FileHandle* h) {
  RemoteFile& file = RemoteOf(h);
  file.cache = RecordCache{};
  SizeReadAhead(h);
  h->fileKind = RMK_KIND_REMOTE;
  h->driver = &kRemoteFileDriver;
}

int32_t CachedSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber) {
  RecordCache& cache = RemoteOf(h).cache;
  if ((!cache.loaded && !LoadCache(h, keyNumber)) || cache.keyNumber != keyNumber) {
    FallBackToRemote(h);
    return RemoteSeek(h, key, keyLength, keyNumber);
  }
  cache.cursor = 0;
  cache.betweenKeys = false;
  cache.badPosition = false;
  // An empty key (or an empty file) matches nothing and leaves the cursor before the first entry, as a
  // local file's seek does: reading the next record gives the first one.
  if (key == nullptr || keyLength <= 0 || cache.entries.empty()) {
    cache.betweenKeys = true;
    h->errorNumber = RMK_E_INVALID_KEY;
    return -1;
  }
  const auto* sought = static_cast<const uint8_t*>(key);
  int compared = 1;
  while (cache.cursor < cache.entries.size()) {
    compared = CompareKey(EntryAt(cache, cache.cursor), sought, static_cast<size_t>(keyLength));
    if (compared >= 0) break;
    cache.cursor += 1;
  }
  if (compared == 0) return 0;
  cache.betweenKeys = true;
  h->errorNumber = RMK_E_INVALID_KEY;
  return -1;
}

int32_t CachedReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t option1,
                         uint32_t position) {
  RecordCache& cache = RemoteOf(h).cache;
  if (!cache.loaded && !LoadCache(h, 0)) {
    FallBackToRemote(h);
    return RemoteReadDirect(h, buffer, capacity, mode, option1, position);
  }
  StepCursor(h, cache, mode, position);
  return CopyRecord(EntryAt(cache, cache.cursor), buffer, capacity);
}

int32_t CachedSetpos(FileHandle* h, uint32_t position) {
  RecordCache& cache = RemoteOf(h).cache;
  const size_t index = EntryOfPosition(cache, position);
  cache.badPosition = index == cache.entries.size();
  cache.betweenKeys = false;
  if (!cache.badPosition) cache.cursor = index;
  return 0;
}

int32_t CachedGetpos(FileHandle* h) {
  const RecordCache& cache = RemoteOf(h).cache;
  if (cache.cursor < cache.entries.size()) return static_cast<int32_t>(cache.entries[cache.cursor]);
  return static_cast<int32_t>(cache.area.size());
}

}  // namespace qln::remote
