// The slots of kind 23 that forward one request each, the slots both remote kinds share, and the calls
// beyond the slots (error numbers, read-first, restrictions) that a remote file sends to its server.
#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/registry.h"
#include "remote/file_requests.h"
#include "remote/remote_file.h"

namespace qln::remote {

namespace {

// Runs one file request under the environment lock: its status, or the transport failure (43, -1).
template <typename Request>
int32_t Forward(FileHandle* h, Request&& request) {
  // The status stays 0 unless the request writes one.
  Environment* env = h->env;
  int32_t status = 0;
  bool delivered = false;
  {
    // The scope ends at the closing brace, so NetworkFailure runs after the environment lock is
    // released.
    ExchangeScope scope(env);
    // A missing server counts as a transport failure, the same as a request that returns false.
    if (env->server != nullptr) delivered = request(*env->server, RemoteOf(h).fileNumber, &status);
  }
  return delivered ? status : NetworkFailure(h);
}

// Key lengths are clamped into -1..32767. For example, -5 is sent as -1 and 40000 as 32767.
int16_t WireKeyLength(int32_t keyLength) {
  return static_cast<int16_t>(std::clamp<int32_t>(keyLength, -1, INT16_MAX));
}

// Lengths are clamped into 0..65535, so a negative length is sent as 0 and 70000 as 65535.
uint16_t WireLength(int32_t length) { return static_cast<uint16_t>(std::clamp<int32_t>(length, 0, UINT16_MAX)); }

// The handle is unlinked first, and then the same three parts are freed that OpenRemoteFile's
// catch frees.
void FreeRemoteHandle(FileHandle* h) {
  UnlinkHandle(h);
  delete static_cast<RemoteFile*>(h->kindPart);
  delete h->file;
  delete h;
}

}  // namespace

// It returns -1 so that a slot can return its result directly.
int32_t NetworkFailure(FileHandle* h) {
  h->errorNumber = RMK_E_NETWORK;
  return -1;
}

// ---- Slots both kinds share ------------------------------------------------------------------------

int32_t RemoteClose(FileHandle* h) {
  // The server keeps the file open for the transaction; the handle is closed once it ends.
  if (h->env->inTransaction != 0) {
    // Nothing is sent or freed here, and the handle stays linked.
    h->flags |= kHandleClosedInTransaction;
    return 0;
  }
  const int32_t status = Forward(h, [](NetConnection& c, uint32_t file, int32_t* s) {
    return CloseFileRequest(c, file, s);
  });
  // The handle is freed whatever the close returned. After this, h must not be used.
  FreeRemoteHandle(h);
  // Only kStatusFailed becomes -1; every other status the server sends back becomes 0.
  return status == kStatusFailed ? -1 : 0;
}

int32_t RemoteDict(FileHandle* h, int32_t index, void* buffer, int32_t capacity) {
  // A null buffer asks for length 0. The index is sent as 16 bits.
  const uint16_t length = buffer != nullptr ? WireLength(capacity) : 0;
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) {
    return ReadDictRequest(c, file, static_cast<uint16_t>(index), buffer, length, s);
  });
}

int32_t RemoteSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber) {
  // A batch read from the old position must not be served after the seek. The batch size also
  // restarts at (maximum - minimum) / 2; for example, a maximum of 64 and a minimum of 4 give 30.
  ResetReadAheadForSeek(RemoteOf(h));
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) {
    return SeekKeyRequest(c, file, static_cast<uint16_t>(keyNumber), key, WireKeyLength(keyLength), s);
  });
}

int32_t RemoteWrite(FileHandle* h, const void* data, int32_t length, const void* key, int32_t keyLength, int32_t mode,
                    int32_t option) {
  // A cached handle calls FallBackToRemote first, before anything is written.
  if (h->fileKind == RMK_KIND_REMOTE_CACHED) FallBackToRemote(h);
  // Once this flag is set, Batched() refuses every batched read. It is set before the request is
  // sent, so a failed write disables batching too.
  RemoteOf(h).fileFlags |= kRemoteFileHasWritten;
  const uint32_t recordLength = data != nullptr ? static_cast<uint32_t>(std::max(length, 0)) : 0;
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) {
    return WriteRecordRequest(c, file, data, recordLength, key, WireKeyLength(keyLength), static_cast<uint32_t>(mode),
                              static_cast<uint32_t>(option), s);
  });
}

int32_t RemoteRemove(FileHandle* h, const void* key, int32_t keyLength, int32_t /*reserved*/) {
  if (h->fileKind == RMK_KIND_REMOTE_CACHED) FallBackToRemote(h);
  RemoteOf(h).fileFlags |= kRemoteFileHasWritten;
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) {
    return RemoveKeyRequest(c, file, key, WireKeyLength(keyLength), s);
  });
}

int32_t RemoteSetpos(FileHandle* h, uint32_t position) {
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) { return SetPositionRequest(c, file, position, s); });
}

int32_t RemoteGetpos(FileHandle* h) {
  // pendingPosition is the position of the last batch entry that was served. A positive value is
  // answered locally. The value 0 after ForgetBatch, or kNoPosition (which casts to -1), asks the
  // server instead.
  const uint32_t pending = RemoteOf(h).readAhead.pendingPosition;
  if (static_cast<int32_t>(pending) > 0) return static_cast<int32_t>(pending);
  return Forward(h, [](NetConnection& c, uint32_t file, int32_t* s) { return GetPositionRequest(c, file, s); });
}

int32_t RemoteReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t option1,
                         uint32_t option2) {
  // The batch is dropped, but unlike a seek, the batch size is kept.
  ForgetBatch(RemoteOf(h));
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) {
    return ReadDirectRequest(c, file, buffer, capacity, static_cast<uint16_t>(mode), static_cast<uint32_t>(option1),
                             option2, s);
  });
}

int32_t RemoteRawReadMode(FileHandle* h, int32_t on) {
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) { return SetRawReadRequest(c, file, on != 0, s); });
}

int32_t RemoteUnlockRecord(FileHandle* h, uint32_t argument) {
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) { return UnlockRecordRequest(c, file, argument, s); });
}

int32_t RemoteGetKey(FileHandle* h, void* buffer, int32_t capacity, int32_t keyNumber) {
  const uint16_t length = buffer != nullptr ? WireLength(capacity) : 0;
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) {
    return GetKeyRequest(c, file, static_cast<uint16_t>(keyNumber), buffer, length, s);
  });
}

int32_t RemoteKeyAdjust(FileHandle* h, void* key, int32_t keyLength, int32_t keyNumber) {
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) {
    return AdjustKeyRequest(c, file, key, WireKeyLength(keyLength), static_cast<uint16_t>(keyNumber), s);
  });
}

int32_t RemoteDictAdd(FileHandle* h, int32_t index, const void* data, int32_t length) {
  const uint16_t textLength = data != nullptr ? WireLength(length) : 0;
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) {
    return AddDictRequest(c, file, static_cast<uint16_t>(index), data, textLength, s);
  });
}

// Header locking does nothing for a remote file.
void RemoteLockHeader(FileHandle* /*h*/) {}
void RemoteUnlockHeader(FileHandle* /*h*/, int32_t /*force*/, int32_t /*writeHeader*/) {}

int32_t RemoteDropKey(FileHandle* h, int32_t keyNumber) {
  return Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) {
    return DropKeyRequest(c, file, static_cast<uint32_t>(keyNumber), s);
  });
}

// ---- Beyond the slots --------------------------------------------------------------------------------

void ReportRaisedError(FileHandle* h, int32_t number) {
  // Only the uncached remote kind that has a kind part reports errors; every other handle returns
  // silently.
  if (h == nullptr || h->fileKind != RMK_KIND_REMOTE || h->kindPart == nullptr) return;
  Environment* env = h->env;
  bool delivered = false;
  {
    ExchangeScope scope(env);
    if (env->server != nullptr)
      delivered = ReportErrorRequest(*env->server, RemoteOf(h).fileNumber, static_cast<uint32_t>(number));
  }
  // A transport failure is recorded in errorNumber only.
  if (!delivered) h->errorNumber = RMK_E_NETWORK;
}

int32_t RemoteErrorNumber(FileHandle* h) {
  // Other kinds, and a handle already at RMK_E_NETWORK, answer with the stored number and send no
  // request.
  if (h->fileKind != RMK_KIND_REMOTE || h->errorNumber == RMK_E_NETWORK) return h->errorNumber;
  const int32_t number =
      Forward(h, [](NetConnection& c, uint32_t file, int32_t* s) { return GetErrorRequest(c, file, s); });
  // A transport failure inside Forward has already set RMK_E_NETWORK. This check keeps that value
  // rather than storing Forward's -1.
  if (h->errorNumber != RMK_E_NETWORK) h->errorNumber = number;
  return h->errorNumber;
}

int32_t RemoteReadFirst(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                        uint8_t* keyLengthOut, const void* limitKey, int32_t limitLength, const void* packet,
                        uint32_t packetLength) {
  // A null key sends a limit of 0. Otherwise the length is clamped into 0..255.
  const uint8_t limit = limitKey != nullptr ? static_cast<uint8_t>(std::clamp(limitLength, 0, 255)) : 0;
  RemoteFile& file = RemoteOf(h);
  // Read-first restarts the read-ahead the same way a seek does.
  ResetReadAheadForSeek(file);
  // The key output of a read-first call has no stated capacity: it receives up to the largest key the
  // reply can carry.
  const RecordOutput out{buffer, capacity, keyOut, keyLengthOut, UINT8_MAX};
  RecordReply reply;
  // Setting *s to 0 makes Forward return 0 when the request is delivered and -1 only from
  // NetworkFailure. The read's own result is in reply.status.
  const int32_t delivered = Forward(h, [&](NetConnection& c, uint32_t number, int32_t* s) {
    *s = 0;
    return ReadFirstRequest(c, number, static_cast<uint16_t>(mode), limitKey, limit, packet, packetLength, out, &reply);
  });
  return delivered == -1 ? -1 : reply.status;
}

int32_t RemotePutRestriction(FileHandle* h, int32_t index, const RMK_RESTRICTION* restriction) {
  // A null restriction, a negative value length, or a positive length with a null value raises
  // RMK_E_BUFFER_CONTENTS.
  if (restriction == nullptr || restriction->valueLength < 0 ||
      (restriction->valueLength > 0 && restriction->value == nullptr))
    RaiseError(h, RMK_E_BUFFER_CONTENTS);
  const int32_t status = Forward(h, [&](NetConnection& c, uint32_t file, int32_t* s) {
    return PutRestrictionRequest(c, file, static_cast<uint32_t>(index), *restriction, s);
  });
  // Only kStatusFailed becomes -1; every other status becomes 0.
  return status == kStatusFailed ? -1 : 0;
}

}  // namespace qln::remote
