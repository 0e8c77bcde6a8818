// Opening and closing a file of the second keyed format.
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/open_access.h"
#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "keyed/cache_size.h"
#include "keyed2/chain_records.h"
#include "keyed2/key_definitions.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

// Checks the fixed header of the first page read (`length` bytes of it); 0 or 5.
int32_t CheckFixedHeader(const uint8_t* page, int64_t length) {
  if (length < kTailGroupBytes || std::memcmp(page, kMagic, kMagicLength) != 0) return RMK_E_BAD_FILE_TYPE;
  if (KeyBufferSize(page) > 255) return RMK_E_BAD_FILE_TYPE;
  if ((page[kHeaderOptionC] & kOptionCReservedBits) != 0) return RMK_E_BAD_FILE_TYPE;
  return 0;
}

// Reads the definitions of the file's K keys from the key definition chain. A chain that ends early, a
// record that does not describe its key and a damaged chain are all error 5.
int32_t LoadKeyDefinitions(Keyed2FileState* state) {
  FileHandle raiser{};  // errors of the store are raised through a handle without file or environment
  const int32_t count = KeyCount(Header(state->store));
  if (count < 1) return RMK_E_BAD_FILE_TYPE;
  try {
    std::vector<uint8_t> payload;
    for (int32_t k = 0; k < count; ++k) {
      if (ReadChainRecord(&raiser, &state->store, Chain::kKeyDefinitions, k, &payload) != 0) {
        return RMK_E_BAD_FILE_TYPE;
      }
      KeyDefinition key;
      std::string name;
      if (DecodeKeyDefinition(payload.data(), static_cast<int32_t>(payload.size()), k, &key, &name) != 0 ||
          key.storedLength + 1 > KeyBufferSize(Header(state->store))) {
        return RMK_E_BAD_FILE_TYPE;
      }
      state->keys.push_back(std::move(key));
      state->keyNames.push_back(std::move(name));
    }
  } catch (const RaisedError&) {
    return RMK_E_BAD_FILE_TYPE;
  }
  state->keysLoaded = true;
  return 0;
}

// The kind part of a new FileControl, from the first page of the file; 0 or the error number.
int32_t PrepareFileState(const OpenRequest& request, const uint8_t* page, int64_t length,
                         std::unique_ptr<Keyed2FileState>* out) {
  auto state = std::make_unique<Keyed2FileState>();
  const int32_t keyCount = page[kHeaderKeyCount];
  const int32_t storeError = InitStore(&state->store, request.fd, page, static_cast<size_t>(length),
                                       keyed::CacheEntriesFor(keyCount));
  if (storeError != 0) return storeError;
  const uint8_t* header = Header(state->store);
  state->maxRecordLength = MaxRecordLength(header);
  state->externalKeyLength = ExternalKeyLength(header);
  if (state->externalKeyLength > kPieceKeyLengthMask) return RMK_E_KEY_SIZE;
  state->recordBufferSize = RecordBufferSize(header);
  state->layout.lengthPrefixedFields = HasLengthPrefixedFields(header);
  state->layout.separator = SeparatorCharacter(header);
  state->layout.paddedKeys = (header[kHeaderOptionA] & kOptionAPaddedKeys) != 0;
  if (request.flags != RMK_OPEN_RAW) {
    const int32_t keyError = LoadKeyDefinitions(state.get());
    if (keyError != 0) return keyError;
    state->lastSerialSegment = LastSerialSegment(state->keys);
  }
  *out = std::move(state);
  return 0;
}

FileControl* NewKeyed2FileControl(const OpenRequest& request, std::unique_ptr<Keyed2FileState> state) {
  auto* file = NewRecordOr<FileControl>();
  if (file == nullptr) throw std::bad_alloc();
  const uint8_t* header = Header(state->store);
  file->fd = request.fd;
  file->osHandle = request.fd;
  std::strncpy(file->path, request.name, sizeof file->path - 1);
  file->fileId = CreationTime(header);
  file->recordLength = state->maxRecordLength;
  file->keyLength = state->keys.empty() ? 0 : state->keys[0].storedLength;
  file->keyCount = KeyCount(header);
  file->fieldSeparator = state->layout.lengthPrefixedFields ? -1 : state->layout.separator;
  file->keyPartLength = state->externalKeyLength;
  file->largeLockPlacement = IsLargeFile(header);
  if ((request.flags & RMK_OPEN_EXCLUSIVE) != 0 && request.flags != RMK_OPEN_RAW) {
    file->flags |= kFileHeaderKeptByExclusiveOpen;
  }
  if (HasLongRecords(header)) file->flags |= kFileLongRecords;
  state->store.cipher = &file->cipher;
  file->kindPart = state.release();
  return file;
}

void FreeKeyed2FileControl(FileControl* file) {
  platform::CloseFile(file->fd);
  FreeRecordCipher(file->cipher);
  FreeKeptLockNodes(file);
  delete static_cast<Keyed2FileState*>(file->kindPart);
  delete file;
}

void FreeHandle(FileHandle* h) {
  delete static_cast<Keyed2HandleState*>(h->kindPart);
  delete h;
}

FileHandle* NewKeyed2Handle(const OpenRequest& request, FileControl* file) {
  auto handleState = std::make_unique<Keyed2HandleState>();
  auto* h = NewRecordOr<FileHandle>();
  if (h == nullptr) throw std::bad_alloc();
  const Keyed2FileState& state = *static_cast<Keyed2FileState*>(file->kindPart);
  h->file = file;
  h->env = request.env;
  h->fileKind = RMK_KIND_KEYED2;
  h->driver = &kKeyed2FileDriver;
  h->facts = &kKeyed2FileFacts;
  h->writable = request.writable;
  if ((request.flags & RMK_OPEN_READONLY) != 0) h->flags |= kHandleReadOnly;
  h->blockSize = state.store.blockSize;
  const auto bufferSize = static_cast<size_t>(state.recordBufferSize);
  h->recordBuffer.assign(bufferSize, 0);
  h->recordBuffer2.assign(bufferSize, 0);
  handleState->workBuffer.assign(bufferSize + static_cast<size_t>(state.maxRecordLength), 0);
  handleState->codeBuffer.assign(bufferSize, 0);
  handleState->pieceBuffer.assign(bufferSize, 0);
  AttachKeyCursor(h, &handleState->cursor, &kKeyed2KeyStore);
  h->kindPart = handleState.release();
  return h;
}

int32_t ReadDictionaryForPassword(void* context, int32_t index, uint8_t* buffer, int32_t capacity) {
  auto* h = static_cast<FileHandle*>(context);
  return ReturnRaisedKeepingEnvironment(h, [&] { return Keyed2Dict(h, index, buffer, capacity); });
}

FileHandle* FailOpen(const OpenRequest& request, int32_t error) {
  *request.error = error;
  return BadHandle();
}

}  // namespace

FileHandle* OpenKeyed2File(const OpenRequest& request) {
  // The header prefix, fixed header and tail with the group bytes, lies in the first page.
  std::vector<uint8_t> page(kPageSize, 0);
  const int64_t got = platform::ReadAt(request.fd, 0, page.data(), page.size());
  std::unique_ptr<Keyed2FileState> prepared;
  int32_t error = CheckFixedHeader(page.data(), got);
  if (error == 0) {
    try {
      error = PrepareFileState(request, page.data(), got, &prepared);
    } catch (const std::bad_alloc&) {
      error = RMK_E_NO_MEMORY;
    }
  }
  if (error != 0) {
    platform::CloseFile(request.fd);
    return FailOpen(request, error);
  }
  Environment* env = request.env;
  EnterEnv(env);
  FileControl* file = nullptr;
  bool ownsFile = false;
  FileHandle* h = nullptr;
  try {
    // A FileControl made by an open for the raw layout has no key definitions: an open that needs them
    // makes its own.
    file = FindSharedFile(env, RMK_KIND_KEYED2, request.name, CreationTime(page.data()));
    if (file != nullptr && !static_cast<Keyed2FileState*>(file->kindPart)->keysLoaded && prepared->keysLoaded) {
      file = nullptr;
    }
    if (file != nullptr) {
      platform::CloseFile(request.fd);
    } else {
      file = NewKeyed2FileControl(request, std::move(prepared));
      ownsFile = true;
    }
    h = NewKeyed2Handle(request, file);
  } catch (...) {
    if (ownsFile) {
      FreeKeyed2FileControl(file);
    } else if (file == nullptr) {
      platform::CloseFile(request.fd);
    }
    LeaveEnv(env);
    return FailOpen(request, RMK_E_NO_MEMORY);
  }
  LinkHandle(env, h);
  env->keyedHandleCount += 1;
  if (!ApplyAccessRecord(h, request, ReadDictionaryForPassword, Header(*StoreOf(h)) + kHeaderCreationTime)) {
    ReleaseKeyedHandle(h, FreeHandle, FreeKeyed2FileControl);
    LeaveEnv(env);
    return FailOpen(request, RMK_E_PASSWORD);
  }
  h->errorNumber = 0;
  LeaveEnv(env);
  return h;
}

int32_t Keyed2Close(FileHandle* h) {
  Environment* env = h->env;
  EnterEnv(env);
  if (env->inTransaction != 0) {
    // The handle's changes and locks belong to the transaction: its end closes the handle.
    h->flags |= kHandleClosedInTransaction;
    LeaveEnv(env);
    return 0;
  }
  h->flags |= kHandleClosing;
  LockHeader(h);
  FileControl* file = h->file;
  // A header kept across calls (by an exclusive open or a host) is let go with this operation's end,
  // which commits what is left and unlocks the region.
  if ((file->flags & kFileHeaderHeldAcrossCalls) != 0) {
    file->flags &= ~kFileHeaderHeldAcrossCalls;
    file->flags |= kFileHeaderLocked;
  }
  UnlockRecords(h, RMK_ALL_RECORDS);
  UnlockHeader(h, 1, 1);
  ReleaseKeyedHandle(h, FreeHandle, FreeKeyed2FileControl);
  LeaveEnv(env);
  return 0;
}

}  // namespace qln::keyed2
