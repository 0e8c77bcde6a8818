// Opening a remote file (OpenFile), choosing its kind, and the two driver tables.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/registry.h"
#include "core/restricted_read.h"
#include "remote/connection.h"
#include "remote/remote_file.h"

namespace qln::remote {

// The slots of the remote kinds. The read-ahead file defines RemoteRestrictedRead, and
// remote_slots.cc defines the Remote* slots listed here, except RemoteRestrictedRead.
int32_t RemoteClose(FileHandle* h);
int32_t RemoteDict(FileHandle* h, int32_t index, void* buffer, int32_t capacity);
int32_t RemoteSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber);
int32_t RemoteWrite(FileHandle* h, const void* data, int32_t length, const void* key, int32_t keyLength, int32_t mode,
                    int32_t option);
int32_t RemoteRemove(FileHandle* h, const void* key, int32_t keyLength, int32_t reserved);
int32_t RemoteSetpos(FileHandle* h, uint32_t position);
int32_t RemoteGetpos(FileHandle* h);
int32_t RemoteReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t option1,
                         uint32_t option2);
int32_t RemoteRawReadMode(FileHandle* h, int32_t on);
int32_t RemoteUnlockRecord(FileHandle* h, uint32_t argument);
int32_t RemoteGetKey(FileHandle* h, void* buffer, int32_t capacity, int32_t keyNumber);
int32_t RemoteKeyAdjust(FileHandle* h, void* key, int32_t keyLength, int32_t keyNumber);
int32_t RemoteDictAdd(FileHandle* h, int32_t index, const void* data, int32_t length);
void RemoteLockHeader(FileHandle* h);
void RemoteUnlockHeader(FileHandle* h, int32_t force, int32_t writeHeader);
int32_t RemoteDropKey(FileHandle* h, int32_t keyNumber);
// The four Cached* slots, together with LocalRestrictedRead, are the only entries where the cached
// table differs from the plain remote one.
int32_t CachedSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber);
int32_t CachedReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t option1,
                         uint32_t position);
int32_t CachedSetpos(FileHandle* h, uint32_t position);
int32_t CachedGetpos(FileHandle* h);

// FileDriver is filled by position, so each entry's place must match the slot order of FileDriver.
// Transactions are not supported for remote files, and restricted reads go through the batched
// read-ahead.
const FileDriver kRemoteFileDriver{
    RemoteClose,         RemoteDict,        RemoteSeek,      RemoteWrite,        RemoteRemove,
    RemoteSetpos,        RemoteGetpos,      unsupported::CommitTX, unsupported::RollbackTX,
    RemoteReadDirect,    RemoteRawReadMode, RemoteUnlockRecord,    RemoteGetKey, RemoteKeyAdjust,
    RemoteDictAdd,       RemoteLockHeader,  RemoteUnlockHeader,    RemoteDropKey, RemoteRestrictedRead,
};

// This table differs from kRemoteFileDriver in five places: seek, setpos, getpos, direct read and
// restricted read. Every other slot forwards to the server exactly as in the plain remote table.
const FileDriver kCachedRemoteFileDriver{
    RemoteClose,         RemoteDict,        CachedSeek,      RemoteWrite,        RemoteRemove,
    CachedSetpos,        CachedGetpos,      unsupported::CommitTX, unsupported::RollbackTX,
    CachedReadDirect,    RemoteRawReadMode, RemoteUnlockRecord,    RemoteGetKey, RemoteKeyAdjust,
    RemoteDictAdd,       RemoteLockHeader,  RemoteUnlockHeader,    RemoteDropKey, LocalRestrictedRead,
};

namespace {

// Answers with the record count the server reported when the file was opened.
int64_t OpenedRecordCount(FileHandle* h) { return RemoteOf(h).recordCount; }

// What OpenFile's reply describes.
struct OpenedFile {
  // The server's number for the open file, which every later request sends back. kStatusFailed in
  // this place means the open failed.
  int32_t fileNumber;
  // May come as a negative value. The handle keeps its absolute value, but a negative value keeps
  // the file out of the cache.
  int32_t maxKeyLength;
  int32_t maxRecordLength;
  int32_t externalKeyLength;
  int32_t recordCount;
  int32_t separator;
  uint32_t fileFlags;
};

// OpenFile: 0 and the reply's values, the server's error number, or 1 on a transport failure.
int32_t SendOpenFile(NetConnection& c, const OpenRequest& request, OpenedFile* opened) {
  MessageBuffer& m = BeginRequest(c, kOpenFile);
  m.PutU32(c.channelId);
  m.PutString(request.name);
  // A password pointer that is null sends length 0. The length is always sent, but the bytes
  // follow only for 1 to kPasswordMostSent, so a longer password sends its length alone.
  const int32_t passwordLength = request.password != nullptr ? request.passwordLength : 0;
  m.PutU32(static_cast<uint32_t>(passwordLength));
  if (passwordLength >= 1 && passwordLength <= kPasswordMostSent)
    m.PutString(request.password, static_cast<size_t>(passwordLength));
  m.PutU16(request.flags);
  m.PutU32(request.writable);
  if (!Exchange(c)) return RMK_E_CANT_OPEN;
  opened->fileNumber = m.TakeI32();
  // A failed open carries its error number next. That number is returned only when ReplyTaken
  // accepts the reply.
  if (opened->fileNumber == kStatusFailed) {
    const int32_t error = m.TakeI32();
    return ReplyTaken(c) ? error : RMK_E_CANT_OPEN;
  }
  opened->maxKeyLength = m.TakeI32();
  opened->maxRecordLength = m.TakeI32();
  opened->externalKeyLength = m.TakeI32();
  opened->recordCount = m.TakeI32();
  opened->separator = m.TakeI32();
  opened->fileFlags = m.TakeU32();
  // Even after every value has been taken, a reply that ReplyTaken rejects ends as
  // RMK_E_CANT_OPEN.
  if (!ReplyTaken(c)) return RMK_E_CANT_OPEN;
  // Sizes no file has would size the handle's buffers from a damaged reply.
  const bool plausible = opened->maxKeyLength >= -kMostKeyLength && opened->maxKeyLength <= kMostKeyLength &&
                         opened->maxRecordLength >= 0 && opened->maxRecordLength <= kMostRecordLength &&
                         opened->externalKeyLength >= 0 && opened->externalKeyLength <= kMostKeyLength;
  // An implausible reply reports RMK_E_NETWORK rather than RMK_E_CANT_OPEN. The caller then drops
  // the values that were filled in.
  return plausible ? 0 : RMK_E_NETWORK;
}

// Every condition must hold. For example, a file whose reply gives recordCount 0 is never cached,
// and neither is one whose maxKeyLength is negative.
bool ChoosesCache(const OpenedFile& opened, uint16_t flags) {
  return opened.maxKeyLength >= 0 && opened.recordCount >= 1 && opened.recordCount <= CachedFileLimit() &&
         (flags & kCachedOpenMask) == kCachedOpenValue && (opened.fileFlags & kFileLongRecords) == 0;
}

}  // namespace

const KindFacts kRemoteFileFacts{/*ownFieldSeparator=*/true, /*keepsLongRecords=*/true, KeyLengthOfHandle,
                                 KeyLengthOfHandle, NoCachedHeader, OpenedRecordCount, NoPassword,
                                 /*sendRestriction=*/nullptr};

FileHandle* OpenRemoteFile(const OpenRequest& request) {
  Environment* env = request.env;
  // The scope is held for the whole open, including SizeReadAhead.
  ExchangeScope scope(env);
  OpenedFile opened{};
  // With no server, nothing is sent and the open fails with RMK_E_CANT_OPEN.
  const int32_t error = env->server != nullptr ? SendOpenFile(*env->server, request, &opened) : RMK_E_CANT_OPEN;
  if (error != 0) {
    *request.error = error;
    return BadHandle();
  }
  // Until the pointers are released into the handle, they free both parts if allocating the handle
  // throws.
  auto remote = std::make_unique<RemoteFile>();
  auto file = std::make_unique<FileControl>();
  auto* h = NewRecordOr<FileHandle>();
  if (h == nullptr) throw std::bad_alloc();
  remote->fileNumber = static_cast<uint32_t>(opened.fileNumber);
  // A reply of -20 gives a key length of 20, and h->keyLength then becomes 21.
  remote->maxKeyLength = std::abs(opened.maxKeyLength);
  remote->maxRecordLength = opened.maxRecordLength;
  remote->externalKeyLength = opened.externalKeyLength;
  remote->recordCount = opened.recordCount;
  remote->separator = opened.separator;
  remote->fileFlags = opened.fileFlags;
  remote->name = request.name;
  // At most sizeof path minus one bytes are copied, so a longer name is cut short. The last byte
  // keeps whatever value it was constructed with.
  std::strncpy(file->path, request.name, sizeof file->path - 1);
  file->recordLength = opened.maxRecordLength;
  file->keyLength = remote->maxKeyLength;
  file->fieldSeparator = opened.separator;
  file->keyPartLength = std::max(0, opened.externalKeyLength);
  if ((opened.fileFlags & kFileLongRecords) != 0) file->flags |= kFileLongRecords;
  // From here the handle owns both parts, which is why the catch below deletes them by hand.
  h->file = file.release();
  h->kindPart = remote.release();
  h->keyLength = RemoteOf(h).maxKeyLength + 1;
  h->writable = request.writable;
  h->facts = &kRemoteFileFacts;
  // The kind and the driver table are chosen together from one decision, so they always agree.
  const bool cached = ChoosesCache(opened, request.flags);
  h->fileKind = cached ? RMK_KIND_REMOTE_CACHED : RMK_KIND_REMOTE;
  h->driver = cached ? &kCachedRemoteFileDriver : &kRemoteFileDriver;
  try {
    // Only uncached handles get a read-ahead buffer. The buffer's size comes from RMK_MIN_BULK,
    // RMK_MAX_BULK and the record size, and allocating it can throw.
    if (!cached) SizeReadAhead(h);
  } catch (...) {
    delete static_cast<RemoteFile*>(h->kindPart);
    delete h->file;
    delete h;
    throw;
  }
  // The handle is linked only after it has been fully built. FreeRemoteHandle's unlink pairs with
  // this call.
  LinkHandle(env, h);
  return h;
}

}  // namespace qln::remote
