// Reading a small file whole, through the platform's own file calls (the same on every system).
#include "platform/platform.h"

namespace qln::platform {

bool ReadWholeFile(const std::string& path, size_t limit, std::string* contents) {
  OpenFailure failure = OpenFailure::None;
  const FileDescriptor fd = OpenFile(path, FileAccess::ReadOnly, FileSharing::DenyNone, &failure);
  if (fd == kNoFile) return false;
  const int64_t size = FileSize(fd);
  bool read = size >= 0 && static_cast<uint64_t>(size) <= limit;
  if (read) {
    // One byte more than the size tells a file that grew since it was measured.
    std::string text(static_cast<size_t>(size) + 1, '\0');
    const int64_t length = ReadAt(fd, 0, &text[0], text.size());
    read = length == size;
    if (read) {
      text.resize(static_cast<size_t>(length));
      contents->swap(text);
    }
  }
  CloseFile(fd);
  return read;
}

}  // namespace qln::platform
