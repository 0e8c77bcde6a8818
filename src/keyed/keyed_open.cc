// Opening and closing a file of the first keyed format, and the end of a transaction on it.
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/errors.h"
#include "core/header_retention.h"
#include "core/locking.h"
#include "core/registry.h"
#include "core/transactions.h"
#include "core/open_access.h"
#include "keyed/cache_size.h"
#include "keyed/key_table.h"
#include "keyed/keyed_file.h"
#include "keyed/keyed_slots.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

constexpr int kContinuationReadTries = 40;
constexpr uint32_t kContinuationRetryMilliseconds = 50;

// What the header says before anything is allocated: the parsed key table and the sizes.
struct OpenedHeader {
  uint8_t header[kHeaderSize];
  std::vector<KeyDefinition> keys;
};

// Reads and checks the header and key table of a new open; returns 0 or the error number.
int32_t ReadOpenedHeader(platform::FileDescriptor fd, OpenedHeader* out) {
  if (platform::ReadAt(fd, 0, out->header, kHeaderSize) != kHeaderSize) return RMK_E_BAD_FILE_TYPE;
  const uint8_t* header = out->header;
  if (header[kHeaderBlockSizeCode] > kMaxBlockSizeCode) return RMK_E_BAD_FILE_TYPE;
  if (MaxRecordLength(header) < 0) return RMK_E_RECORD_SIZE;
  if (ExternalKeyLength(header) < 0 || ExternalKeyLength(header) > kContinuationPieceMark - 1) return RMK_E_KEY_SIZE;

  uint8_t continuation[kKeyTableContinuationSize] = {};
  const bool continued = (header[kHeaderFormatFlags] & kFormatKeyTableContinued) != 0;
  if (continued) {
    int64_t got = -1;
    for (int attempt = 0; attempt < kContinuationReadTries; ++attempt) {
      got = platform::ReadAt(fd, kKeyTableContinuationOffset, continuation, sizeof continuation);
      if (got != -1) break;
      platform::SleepMilliseconds(kContinuationRetryMilliseconds);
    }
    if (got != static_cast<int64_t>(sizeof continuation)) return RMK_E_CANT_OPEN;
  }
  uint8_t table[kKeyTableMaxBytes];
  const int32_t tableSize = CollectKeyTable(header, continued ? continuation : nullptr, table);
  return ParseKeyTable(table, tableSize, ExternalKeyLength(header), &out->keys);
}

// A new FileControl for the file, filled from its header.
FileControl* NewKeyedFileControl(const OpenRequest& request, OpenedHeader& opened) {
  auto state = std::make_unique<KeyedFileState>();
  std::memcpy(state->header, opened.header, kHeaderSize);
  uint8_t* header = state->header;
  state->blockSize = BlockSize(header);
  state->maxRecordLength = MaxRecordLength(header);
  state->externalKeyLength = ExternalKeyLength(header);
  state->recordBufferSize = RecordBufferSize(header);
  state->highestKey = static_cast<int32_t>(opened.keys.size()) - 1;
  state->layout.lengthPrefixedFields = HasLengthPrefixedFields(header);
  state->layout.separator = SeparatorCharacter(header);
  state->layout.paddedKeys = (header[kHeaderFormatFlags] & kFormatPaddedKeys) != 0;
  state->keys = std::move(opened.keys);
  state->lastSerialSegment = LastSerialSegment(state->keys);
  state->maintainCheckBytes = (header[kHeaderFormatFlags] & kFormatRebuiltTogether) != 0 && CheckBytesMatch(header);
  if ((header[kHeaderRecordFlags] & kRecordCommitInProgress) != 0) {
    // A commit was interrupted: its first header write counted once too often.
    SetUpdateCounter(header, UpdateCounter(header) - 1);
    header[kHeaderRecordFlags] &= static_cast<uint8_t>(~kRecordCommitInProgress);
  }
  std::memcpy(state->periodHeader, header, kHeaderSize);
  LoadHeaderCounters(*state);
  const bool blockFormat = IsBlockFormat(header);
  state->groupSize = blockFormat ? SpaceMapGroupSize(state->blockSize) : 0;
  state->fillThreshold = blockFormat ? state->groupSize * header[kHeaderFillPercent] / 100 : 0;
  const uint8_t mode = header[kHeaderExtentMode];
  state->extentSize = (mode == kExtentModeSingle || mode == kExtentModeLarge)
                          ? ExtentSize(state->blockSize, blockFormat)
                          : static_cast<uint64_t>(std::max<int64_t>(0, platform::FileSize(request.fd)));
  state->extentFds.fill(platform::kNoFile);
  state->retentionCountdown = request.env->headerRetention == 1 ? kHeaderRetentionCountdown : 0;
  InitCache(&state->cache, CacheEntriesFor(state->highestKey + 1), static_cast<size_t>(state->blockSize));

  auto* file = NewRecordOr<FileControl>();
  if (file == nullptr) throw std::bad_alloc();
  file->fd = request.fd;
  file->osHandle = request.fd;
  std::strncpy(file->path, request.name, sizeof file->path - 1);
  file->fileId = CreationTime(header);
  file->recordLength = state->maxRecordLength;
  file->keyLength = state->keys.empty() ? 0 : state->keys[0].storedLength;
  file->keyCount = state->highestKey + 1;
  file->fieldSeparator = state->layout.lengthPrefixedFields ? -1 : state->layout.separator;
  file->keyPartLength = std::max<int32_t>(0, state->externalKeyLength);
  if ((request.flags & RMK_OPEN_EXCLUSIVE) != 0) file->flags |= kFileHeaderKeptByExclusiveOpen;
  if ((header[kHeaderRecordFlags] & kRecordLongRecords) != 0) file->flags |= kFileLongRecords;
  file->kindPart = state.release();
  return file;
}

void FreeKeyedFileControl(FileControl* file) {
  auto* state = static_cast<KeyedFileState*>(file->kindPart);
  CloseExtents(*state);
  CloseJournal(*state);
  platform::CloseFile(file->fd);
  FreeRecordCipher(file->cipher);
  FreeKeptLockNodes(file);
  delete state;
  delete file;
}

void FreeHandle(FileHandle* h) {
  delete static_cast<KeyedHandleState*>(h->kindPart);
  delete h;
}

int32_t ReadDictionaryForPassword(void* context, int32_t index, uint8_t* buffer, int32_t capacity) {
  return ReadDictionaryElement(static_cast<FileHandle*>(context), index, buffer, capacity);
}

FileHandle* NewKeyedHandle(const OpenRequest& request, FileControl* file) {
  auto handleState = std::make_unique<KeyedHandleState>();
  auto* h = NewRecordOr<FileHandle>();
  if (h == nullptr) throw std::bad_alloc();
  const KeyedFileState& state = *static_cast<KeyedFileState*>(file->kindPart);
  h->file = file;
  h->env = request.env;
  h->fileKind = RMK_KIND_KEYED;
  h->driver = &kKeyedFileDriver;
  h->facts = &kKeyedFileFacts;
  h->writable = request.writable;
  if ((request.flags & RMK_OPEN_READONLY) != 0) h->flags |= kHandleReadOnly;
  h->blockSize = state.blockSize;
  const auto bufferSize = static_cast<size_t>(state.recordBufferSize);
  h->recordBuffer.assign(bufferSize, 0);
  h->recordBuffer2.assign(bufferSize, 0);
  handleState->workBuffer.assign(bufferSize + static_cast<size_t>(state.maxRecordLength), 0);
  handleState->pieceBuffer.assign(bufferSize, 0);
  AttachKeyCursor(h, &handleState->cursor, &kKeyedKeyStore);
  h->kindPart = handleState.release();
  return h;
}

// A writer that died inside a batch of block writes may have left torn blocks: its batch is finished
// now rather than at the first header lock, so that reads without the lock do not meet them (a handle
// opened for reading finishes it too when the file system lets it write the file). A commit mark on
// disk whose journal never became whole (nothing of that commit reached the blocks) is dropped by a
// header write now rather than at the next change, so the file checks clean at once. When the header
// is busy, the next header lock does both.
void FinishInterruptedWrites(FileHandle* h, bool commitMarked) {
  if (!h->writable) commitMarked = false;
  if (!commitMarked && !JournalMayHoldBatch(h)) return;
  CatchRaised(h, 0, [h, commitMarked] {
    if ((h->file->flags & kFileHeaderKeptByExclusiveOpen) != 0) {
      // An exclusive open holds the header from the start and nobody else writes: the image is read
      // again here, and the close writes the header.
      EnterFile(h);
      RefreshHeaderImage(h);
      if (commitMarked) h->file->flags |= kFileHeaderDirty;
      LeaveFile(h);
      return 0;
    }
    LockHeader(h);
    if (commitMarked) h->file->flags |= kFileHeaderDirty;
    UnlockHeader(h, 1, 1);
    return 0;
  });
  h->errorNumber = 0;
}

}  // namespace

FileHandle* OpenKeyedFile(const OpenRequest& request) {
  OpenedHeader opened{};
  const int32_t headerError = ReadOpenedHeader(request.fd, &opened);
  if (headerError != 0) {
    platform::CloseFile(request.fd);
    *request.error = headerError;
    return BadHandle();
  }
  Environment* env = request.env;
  EnterEnv(env);
  FileControl* file = nullptr;
  bool ownsFile = false;
  FileHandle* h = nullptr;
  try {
    file = FindSharedFile(env, RMK_KIND_KEYED, request.name, CreationTime(opened.header));
    if (file != nullptr) {
      platform::CloseFile(request.fd);
    } else {
      file = NewKeyedFileControl(request, opened);
      ownsFile = true;
    }
    h = NewKeyedHandle(request, file);
  } catch (...) {
    if (ownsFile) {
      FreeKeyedFileControl(file);
    } else if (file == nullptr) {
      platform::CloseFile(request.fd);
    }
    LeaveEnv(env);
    *request.error = RMK_E_NO_MEMORY;
    return BadHandle();
  }
  LinkHandle(env, h);
  env->keyedHandleCount += 1;
  StartHeaderRetention(env);
  if (!ApplyAccessRecord(h, request, ReadDictionaryForPassword, FileState(h).header + kHeaderCreationTime)) {
    ReleaseKeyedHandle(h, FreeHandle, FreeKeyedFileControl);
    LeaveEnv(env);
    *request.error = RMK_E_PASSWORD;
    return BadHandle();
  }
  h->errorNumber = 0;
  LeaveEnv(env);
  FinishInterruptedWrites(h, (opened.header[kHeaderRecordFlags] & kRecordCommitInProgress) != 0);
  return h;
}

int32_t KeyedClose(FileHandle* h) {
  Environment* env = h->env;
  EnterEnv(env);
  if (env->inTransaction != 0) {
    // The handle's changes, locks and header hold belong to the transaction: its end closes the
    // handle, after writing or dropping them. Nothing is written or released now.
    h->flags |= kHandleClosedInTransaction;
    LeaveEnv(env);
    return 0;
  }
  h->flags |= kHandleClosing;
  LockHeader(h);
  FileControl* file = h->file;
  if ((file->flags & (kFileHeaderKeptAcrossCalls | kFileHeaderKeptByExclusiveOpen | kFileHeaderHeldTx)) != 0) {
    file->flags &= ~(kFileHeaderKeptAcrossCalls | kFileHeaderKeptByExclusiveOpen | kFileHeaderHeldTx);
    file->flags |= kFileHeaderLocked;
  }
  UnlockRecords(h, RMK_ALL_RECORDS);
  UnlockHeader(h, 1, 1);
  env->epoch += 1;
  ReleaseKeyedHandle(h, FreeHandle, FreeKeyedFileControl);
  LeaveEnv(env);
  return 0;
}

namespace {

// Writes the transaction's changes of the file: the header marked as committing, the blocks through
// the journal, the completed header. A write that fails discards them all (see BeginChange).
void WriteCommittedChanges(FileHandle* h) {
  KeyedFileState& state = FileState(h);
  EnterFile(h);
  bool commitMarked = false;
  for (const CacheEntry& entry : state.cache.entries) {
    if (entry.dirty && entry.address != 0) commitMarked = true;
  }
  BeginChange(h);
  if (commitMarked) {
    state.header[kHeaderRecordFlags] |= kRecordCommitInProgress;
    state.headerWrittenThisPeriod = false;
    WriteHeaderNow(h, false);
    WriteDirtyBlocks(h);
  }
  ShrinkToStartingSize(&state.cache);
  if (commitMarked) {
    state.header[kHeaderRecordFlags] &= static_cast<uint8_t>(~kRecordCommitInProgress);
    state.headerWrittenThisPeriod = false;
    WriteHeaderNow(h);
  }
  EndChange(h);
  LeaveFile(h);
}

}  // namespace

int32_t KeyedCommit(FileHandle* h) {
  try {
    WriteCommittedChanges(h);
  } catch (const RaisedError&) {
    // The transaction ends on this handle all the same: its record locks go, and a handle closed
    // inside it is closed now.
    FinishTransactionOnHandle(h);
    throw;
  }
  FinishTransactionOnHandle(h);
  return 0;
}

int32_t KeyedRollback(FileHandle* h) {
  KeyedFileState& state = FileState(h);
  EnterFile(h);
  CursorOf(h).path.depth = 0;
  ReadHeaderFromDisk(h, state.header);
  std::memcpy(state.periodHeader, state.header, kHeaderSize);
  h->file->flags &= ~kFileHeaderDirty;
  LoadHeaderCounters(state);
  state.continuationAddress = 0;
  state.dataBlockHint = 0;
  h->currentRecord = 0;
  h->currentBlock = 0;
  h->currentSlot = 0;
  h->savedRecord = 0;
  h->savedBlock = 0;
  h->savedSlot = 0;
  h->savedKeyNumber = 0;
  SelectKey(h, 0);
  ShrinkToStartingSize(&state.cache);
  ForgetAllBlocks(&state.cache);
  LeaveFile(h);
  FinishTransactionOnHandle(h);
  return 0;
}

}  // namespace qln::keyed
