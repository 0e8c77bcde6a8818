// Block access of the first keyed format: where a block address lives (main file, one large file, or
// extent files), reading blocks through the cache with every check, and writing them back.
#include <string>

#include "core/errors.h"
#include "keyed/extent_files.h"
#include "keyed/keyed_file.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

// Opens the file of extent `extent`, following link files; returns the descriptor or kNoFile. Each
// file of the walk stays open until the next one is opened, so the segment file's is the one left.
platform::FileDescriptor OpenExtentFile(FileHandle* h, uint32_t extent) {
  const platform::FileAccess access = h->writable ? platform::FileAccess::ReadWrite : platform::FileAccess::ReadOnly;
  platform::FileDescriptor fd = platform::kNoFile;
  uint8_t head[kExtentHeaderSize];
  const ExtentWalk walk = WalkExtentLinks(ExtentFileName(h->file->path, extent), [&](const std::string& name) -> const uint8_t* {
    if (fd != platform::kNoFile) platform::CloseFile(fd);
    platform::OpenFailure failure;
    fd = platform::OpenFile(name, access, platform::FileSharing::DenyNone, &failure);
    if (fd == platform::kNoFile) return nullptr;
    return platform::ReadAt(fd, 0, head, sizeof head) == static_cast<int64_t>(sizeof head) ? head : nullptr;
  });
  if (walk.end == ExtentWalkEnd::Segment) return fd;
  if (fd != platform::kNoFile) platform::CloseFile(fd);
  return platform::kNoFile;
}

}  // namespace

void LocateBlock(FileHandle* h, uint32_t address, platform::FileDescriptor* fd, uint64_t* position) {
  KeyedFileState& state = FileState(h);
  *fd = h->file->fd;
  *position = address;
  if (!IsBlockFormat(state.header)) return;
  const uint32_t extent = ExtentOfAddress(address, state.blockSize);
  const uint8_t mode = state.header[kHeaderExtentMode];
  if (extent > mode) RaiseError(h, RMK_E_SEGMENT_NUMBER);
  if (extent == 0) return;
  if (mode == kExtentModeLarge) {
    *position = LargeFilePosition(address, extent, state.extentSize);
    return;
  }
  if (extent >= static_cast<uint32_t>(kMaxExtents)) RaiseError(h, RMK_E_SEGMENT_NUMBER);
  if (state.extentFds[extent] == platform::kNoFile) {
    state.extentFds[extent] = OpenExtentFile(h, extent);
    if (state.extentFds[extent] == platform::kNoFile) RaiseError(h, RMK_E_SEGMENT_NUMBER);
  }
  *fd = state.extentFds[extent];
  *position = AddressWithinExtent(address, extent);
}

namespace {

bool IsKnownType(uint8_t type) {
  return type == kBlockFree || type == kBlockData || type == kBlockDictionary || type == kBlockSpaceMap ||
         type == kBlockReserved || type == kBlockIndex;
}

// Re-initialises a damaged block found by a repairing fetch.
void ReinitialiseBlock(FileHandle* h, CacheEntry* entry, uint32_t address) {
  KeyedFileState& state = FileState(h);
  std::fill(entry->block.begin(), entry->block.end(), 0);
  PutBE32(entry->block.data() + kBlockOwnAddress, address);
  const uint32_t extent = ExtentOfAddress(address, state.blockSize);
  if (SpaceMapOf(address, state.blockSize, extent) == address) {
    entry->block[kBlockType] = kBlockSpaceMap;
    entry->block[kSpaceMapStates] = kBlockSpaceMap;
  } else {
    CacheEntry* map = FetchBlock(h, SpaceMapOf(address, state.blockSize, extent), kBlockSpaceMap);
    map->block[SpaceMapStateIndex(address, state.blockSize, extent)] = kStateFree;
    MarkDirty(&FileState(h).cache, map);
  }
  MarkDirty(&FileState(h).cache, entry);
}

// Appends a new zeroed block at the end of the file.
void AppendNewBlock(FileHandle* h, CacheEntry* entry, uint32_t address, platform::FileDescriptor fd,
                    uint64_t position) {
  KeyedFileState& state = FileState(h);
  std::fill(entry->block.begin(), entry->block.end(), 0);
  entry->block[kBlockType] = kBlockFree;
  PutBE32(entry->block.data() + kBlockOwnAddress, address);
  if (platform::WriteAt(fd, position, entry->block.data(), entry->block.size()) !=
      static_cast<int64_t>(entry->block.size())) {
    RaiseError(h, RMK_E_FILE_FULL);
  }
  PutBE32(state.header + kHeaderEndOfFile, address + static_cast<uint32_t>(state.blockSize));
  h->file->flags |= kFileHeaderDirty;
  MarkDirty(&FileState(h).cache, entry);
}

}  // namespace

CacheEntry* FetchBlock(FileHandle* h, uint32_t address, int32_t expected, bool physicalStep) {
  KeyedFileState& state = FileState(h);
  if (address == 0) RaiseError(h, RMK_E_BAD_ADDRESS);
  platform::FileDescriptor fd;
  uint64_t position;
  LocateBlock(h, address, &fd, &position);
  if (CacheEntry* hit = FindCached(&state.cache, address)) return hit;

  CacheEntry* entry = ChooseVictim(&state.cache);
  // The entry takes the new block at once (with the newest stamp, so a nested fetch cannot take it);
  // a failed check forgets it again.
  AssignEntry(&state.cache, entry, address);
  entry->position = position;
  entry->fd = fd;
  MarkClean(&state.cache, entry);
  StampEntry(&state.cache, entry);
  auto fail = [&](int32_t error) {
    ForgetEntry(&state.cache, entry);
    RaiseError(h, error);
  };

  const bool atEnd = address == EndOfFile(state.header);
  if (atEnd && expected == kFetchNewOrFree) {
    AppendNewBlock(h, entry, address, fd, position);
    return entry;
  }
  const int64_t got = platform::ReadAt(fd, position, entry->block.data(), entry->block.size());
  const bool endOfPhysicalWalk = physicalStep && atEnd && expected == kFetchAnyType;
  if (got != static_cast<int64_t>(entry->block.size())) {
    fail(endOfPhysicalWalk && got <= 0 ? RMK_E_END_OF_FILE : RMK_E_KEY_BUFFER_READ);
  }
  uint8_t* block = entry->block.data();
  if (RecordCipherOn(h->file->cipher) && IsEncipheredBlockType(block[kBlockType])) {
    DecipherRecord(h->file->cipher, block + kCipherStart, entry->block.size() - kCipherStart);
  }
  if (block[kBlockType] == kBlockIndex) block[kIndexCountHighByte] = 0;  // the count is byte 5 alone
  if (expected == kFetchRepair && (BlockOwnAddress(block) != address || !IsKnownType(block[kBlockType]))) {
    ReinitialiseBlock(h, entry, address);
  }
  if (BlockOwnAddress(block) != address) fail(endOfPhysicalWalk ? RMK_E_END_OF_FILE : RMK_E_KEY_HEADER_ADDRESS);
  const bool freeAcceptsIndex = expected == kFetchNewOrFree && block[kBlockType] == kBlockIndex;
  if (expected != kFetchAnyType && expected != kFetchRepair && block[kBlockType] != expected && !freeAcceptsIndex) {
    fail(RMK_E_KEY_HEADER_ADDRESS);
  }
  return entry;
}

void WriteDirtyBlocks(FileHandle* h) {
  // Records and space maps go first and index blocks last, so that a process that dies in between
  // (and whose journal is lost) leaves entries that point at records already on disk.
  KeyedFileState& state = FileState(h);
  std::vector<CacheEntry*>& batch = state.journal.batch;
  batch.clear();
  for (const bool indexBlocks : {false, true}) {
    for (CacheEntry& entry : state.cache.entries) {
      if (!entry.dirty || entry.address == 0 || (entry.block[kBlockType] == kBlockIndex) != indexBlocks) continue;
      batch.push_back(&entry);
    }
  }
  WriteBlocksThroughJournal(h, batch);
}

void CloseExtents(KeyedFileState& state) {
  for (platform::FileDescriptor& fd : state.extentFds) {
    if (fd != platform::kNoFile) platform::CloseFile(fd);
    fd = platform::kNoFile;
  }
}

}  // namespace qln::keyed
