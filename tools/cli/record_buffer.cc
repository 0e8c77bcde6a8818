#include "cli/record_buffer.h"

#include <vector>

namespace qln::tools {

namespace {

constexpr int32_t kFirstCapacity = 4096;
constexpr int32_t kLargestCapacity = 1 << 26;

}  // namespace

int32_t ReadRecord(FileHandle* handle, int32_t mode, RecordBuffer* record) {
  // A record too long for the buffer reads as -2 and leaves the position on it, so the retry reads
  // the same record again with room enough.
  std::vector<char> buffer(kFirstCapacity);
  int32_t currentMode = mode;
  for (;;) {
    const int32_t length = RMK_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), currentMode);
    if (length >= 0) {
      record->text.assign(buffer.data(), static_cast<size_t>(length));
      return 0;
    }
    if (length != RMK_READ_TOO_SMALL) return RMK_geterrno(handle);
    if (buffer.size() >= static_cast<size_t>(kLargestCapacity)) return RMK_E_LENGTH;
    buffer.resize(buffer.size() * 4);
    currentMode = RMK_READ_CURRENT;
  }
}

}  // namespace qln::tools
