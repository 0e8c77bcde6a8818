/*
 * Wraps a read-only keyed file that the constructor opens and the destructor closes. Each read
 * copies one record into a string of at most the record capacity.
 */
#include "security/application_file.h"

#include <vector>

#include "qlnio.h"

namespace qln::security {

ApplicationFile::ApplicationFile(Environment* env, const std::string& path, int32_t recordCapacity)
    : recordCapacity_(recordCapacity) {
  int32_t error = 0;
  handle_ = RMK_OpenExt(env, path.c_str(), nullptr, 0, RMK_OPEN_READONLY, &error);
  // A failed open leaves handle_ null, which IsOpen reports.
  if (handle_ == RMK_BAD_HANDLE) handle_ = nullptr;
}

ApplicationFile::~ApplicationFile() {
  if (handle_ != nullptr) RMK_close(handle_);
}

std::optional<std::string> ApplicationFile::ReadExact(const std::string& key, int32_t keyNumber) {
  if (RMK_seek(handle_, key.data(), static_cast<int32_t>(key.size()), keyNumber) != 0) return std::nullopt;
  return Read(RMK_READ_CURRENT);
}

std::optional<std::string> ApplicationFile::ReadFrom(const std::string& key, int32_t keyNumber) {
  const bool exact = RMK_seek(handle_, key.data(), static_cast<int32_t>(key.size()), keyNumber) == 0;
  // With no exact match, the read moves on to the next record, giving the first one past the key.
  return Read(exact ? RMK_READ_CURRENT : RMK_READ_NEXT);
}

std::optional<std::string> ApplicationFile::ReadNext() { return Read(RMK_READ_NEXT); }

std::optional<std::string> ApplicationFile::Read(int32_t mode) {
  std::vector<char> buffer(static_cast<size_t>(recordCapacity_));
  const int32_t length = RMK_read(handle_, buffer.data(), recordCapacity_, mode);
  if (length < 0 && length != RMK_READ_TOO_SMALL) return std::nullopt;
  // A record too big for the buffer is kept cut: with capacity 256, a 300-byte record comes back
  // as its first 256 bytes.
  return std::string(buffer.data(), length < 0 ? buffer.size() : static_cast<size_t>(length));
}

}  // namespace qln::security
