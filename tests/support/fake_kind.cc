/*
 * Provides a fake file driver for tests and helpers that build handles on it. Each fake slot
 * appends its name to SlotLog, so a test can check which slots ran and in what order. Slots not
 * replaced keep kUnsupportedDriver's entries. Handles are linked into an environment and may share
 * one FileControl, which is freed by its last user's close.
 */
#include "support/fake_kind.h"

#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "api/open_path.h"
#include "core/registry.h"

namespace qln::testing {

namespace {

void Log(const char* slot) { SlotLog().emplace_back(slot); }

int32_t FakeClose(FileHandle* h) {
  Log("close");
  // Inside a transaction, close only marks the handle. FakeTransactionEnd closes it once the
  // commit or rollback runs.
  if (h->env->inTransaction != 0) {
    h->flags |= kHandleClosedInTransaction;
    return 0;
  }
  UnlinkHandle(h);
  FileControl* file = h->file;
  // A FileControl shared through ShareFakeHandle is freed, with its kept lock nodes and
  // descriptor, only by its last handle.
  if (file != nullptr && IsLastUser(h)) {
    FreeKeptLockNodes(file);
    platform::CloseFile(file->fd);
    delete file;
  }
  delete h;
  return 0;
}

int32_t FakeExtWrite(FileHandle*, const void*, int32_t, const void*, int32_t, int32_t, int32_t) {
  Log("ExtWrite");
  return 0;
}

int32_t FakeRemove(FileHandle*, const void*, int32_t, int32_t) {
  Log("remove");
  return 0;
}

int32_t FakeRead(FileHandle*, void*, int32_t capacity, int32_t mode, int32_t, uint32_t) {
  Log("ExtReadDirect");
  // The result is capacity plus mode, so a test can see both arguments reached the slot; for
  // example, 100 and 2 give 102.
  return capacity + mode;
}

int32_t FakeTransactionEnd(FileHandle* h) {
  // The log entry shows whether the environment still counts a transaction at the moment commit or
  // rollback reaches the driver.
  Log(h->env->inTransaction ? "TX-open" : "TX-end");
  if ((h->flags & kHandleClosedInTransaction) != 0) {
    h->flags &= ~kHandleClosedInTransaction;
    RMK_close(h);
  }
  return 0;
}

int32_t FakeUnlockRecord(FileHandle* h, uint32_t position) {
  UnlockRecords(h, position);
  return 0;
}

void FakeUnlockHeader(FileHandle* h, int32_t force, int32_t) {
  Log(force ? "UnlockHeader(force)" : "UnlockHeader");
  ReleaseRecordLock(h);
  LeaveFile(h);
}

FileDriver MakeFakeDriver() {
  FileDriver driver = kUnsupportedDriver;
  driver.close = FakeClose;
  driver.ExtWrite = FakeExtWrite;
  driver.remove = FakeRemove;
  driver.ExtReadDirect = FakeRead;
  driver.CommitTX = FakeTransactionEnd;
  driver.RollbackTX = FakeTransactionEnd;
  driver.UnlockRecord = FakeUnlockRecord;
  driver.UnlockHeader = FakeUnlockHeader;
  return driver;
}

FileHandle* NewHandleOn(Environment* env, FileControl* file, int32_t kind, const FileDriver* driver) {
  auto* h = NewRecordOr<FileHandle>();
  h->file = file;
  h->fileKind = kind;
  h->driver = driver;
  h->writable = 1;
  LinkHandle(env, h);
  return h;
}

}  // namespace

std::vector<std::string>& SlotLog() {
  static std::vector<std::string> log;
  return log;
}

const FileDriver& FakeDriver() {
  static const FileDriver driver = MakeFakeDriver();
  return driver;
}

FileHandle* NewFakeHandle(Environment* env, const std::string& path, int32_t kind, const FileDriver* driver) {
  auto* file = NewRecordOr<FileControl>();
  file->fd = platform::kNoFile;
  // With an empty path no file is opened and fd stays kNoFile. A longer path is cut to the
  // buffer's size minus one byte.
  if (!path.empty()) {
    platform::OpenFailure failure;
    file->fd = platform::OpenFile(path, platform::FileAccess::ReadWrite, platform::FileSharing::DenyNone, &failure);
    std::strncpy(file->path, path.c_str(), sizeof file->path - 1);
  }
  file->osHandle = file->fd;
  return NewHandleOn(env, file, kind, driver);
}

FileHandle* ShareFakeHandle(FileHandle* other) {
  return NewHandleOn(other->env, other->file, other->fileKind, other->driver);
}

FileHandle* OpenFakeKind(const OpenRequest& request) {
  auto* file = NewRecordOr<FileControl>();
  file->fd = request.fd;
  file->osHandle = request.fd;
  std::strncpy(file->path, request.name, sizeof file->path - 1);
  FileHandle* h = NewHandleOn(request.env, file, RMK_KIND_KEYED, &FakeDriver());
  h->writable = request.writable;
  if ((request.flags & RMK_OPEN_READONLY) != 0) h->flags |= kHandleReadOnly;
  return h;
}

}  // namespace qln::testing
