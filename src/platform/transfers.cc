#include "platform/transfers.h"

namespace qln::platform {

namespace {
WriteObserver g_writeObserver = nullptr;
}  // namespace

void SetWriteObserverForTesting(WriteObserver observer) { g_writeObserver = observer; }

void ObserveWrite(FileDescriptor fd, uint64_t offset, const void* buffer, size_t length) {
  if (g_writeObserver != nullptr) g_writeObserver(fd, offset, buffer, length);
}

}  // namespace qln::platform
