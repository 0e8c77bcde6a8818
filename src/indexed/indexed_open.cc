// Opening and closing an indexed file.
#include <cstring>
#include <new>

#include "core/locking.h"
#include "core/registry.h"
#include "indexed/indexed_file.h"
#include "qlnio.h"

namespace qln::indexed {

namespace {

// Everything one open owns, allocated and freed as one block; the handle's kindPart points at it.
struct IndexedOpenBlock {
  FileHandle handle;
  FileControl file;
  IndexedFileState state;
};

// Fills the FileControl and the state from the header read at open.
void FillFile(IndexedOpenBlock* block, const OpenRequest& request, const uint8_t* header) {
  IndexedFileState& state = block->state;
  std::memcpy(state.header, header, kHeaderUsedBytes);
  state.recordLength = RecordLength(header);
  state.maxRecordLength = state.recordLength;
  state.bufferLength = state.recordLength + kBufferRecord;
  state.keyPartLength = kRecordNumberDigits;
  state.recordCount = RecordCount(header);
  state.maxRecords = MaxRecords(header);

  FileControl& file = block->file;
  file.fd = request.fd;
  file.osHandle = request.fd;
  std::strncpy(file.path, request.name, sizeof file.path - 1);
  file.recordLength = state.recordLength;
  file.keyLength = kRecordNumberDigits;
  file.keyCount = 1;  // the record number is the only key
  file.fieldSeparator = FieldSeparator(header);
  file.keyPartLength = state.keyPartLength;
  file.flags = 0;
  file.kindPart = &state;
}

void FillHandle(IndexedOpenBlock* block, const OpenRequest& request) {
  FileHandle& h = block->handle;
  h.env = request.env;
  h.file = &block->file;
  h.driver = &kIndexedFileDriver;
  h.facts = &kIndexedFileFacts;
  h.fileKind = RMK_KIND_INDEXED;
  h.writable = request.writable;
  h.blockSize = 0;
  h.flags = 0;
  h.recordBuffer.assign(static_cast<size_t>(block->state.bufferLength), 0);
  h.recordBuffer2.assign(static_cast<size_t>(block->state.recordLength), 0);  // a record being written
  h.recordBuffer[kBufferKeyLengthByte] = kNoCurrentKey;
  h.keyBuffer = h.recordBuffer.data();
  h.readPointer = kBufferRecord;
  h.currentRecord = 0;
  h.kindPart = block;
}

FileHandle* FailOpen(const OpenRequest& request, int32_t error) {
  platform::CloseFile(request.fd);
  *request.error = error;
  return BadHandle();
}

}  // namespace

FileHandle* OpenIndexedFile(const OpenRequest& request) {
  uint8_t header[kHeaderUsedBytes];
  if (platform::ReadAt(request.fd, 0, header, sizeof header) != static_cast<int64_t>(sizeof header)) {
    return FailOpen(request, RMK_E_BAD_FILE_TYPE);
  }
  // A record length of 0 cannot address records: the header is damaged.
  if (RecordLength(header) == 0) return FailOpen(request, RMK_E_INDEXED_HEADER);

  IndexedOpenBlock* block = NewRecordOr<IndexedOpenBlock>();
  if (block == nullptr) return FailOpen(request, RMK_E_NO_MEMORY);
  try {
    FillFile(block, request, header);
    FillHandle(block, request);
  } catch (...) {
    delete block;
    return FailOpen(request, RMK_E_NO_MEMORY);
  }
  FileHandle* h = &block->handle;
  Environment* env = request.env;
  EnterEnv(env);
  LinkHandle(env, h);
  h->errorNumber = 0;
  LeaveEnv(env);
  return h;
}

// Closing releases every record lock of this open: they belong to its own descriptor. An indexed
// handle is closed at once even inside a transaction, since its writes are never held back.
int32_t IndexedClose(FileHandle* h) {
  Environment* env = h->env;
  EnterEnv(env);
  FileControl* file = h->file;
  platform::CloseFile(file->fd);
  FreeKeptLockNodes(file);
  UnlinkHandle(h);
  delete static_cast<IndexedOpenBlock*>(h->kindPart);
  LeaveEnv(env);
  return 0;
}

}  // namespace qln::indexed
