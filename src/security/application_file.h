// A file of the business application (a keyed file of its own), opened read-only through the
// library's own open path and closed with the scope; its records read by key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.h"

namespace qln::security {

class ApplicationFile {
 public:
  // Records longer than `recordCapacity` are read cut to it.
  ApplicationFile(Environment* env, const std::string& path, int32_t recordCapacity = 256);
  ~ApplicationFile();
  ApplicationFile(const ApplicationFile&) = delete;
  ApplicationFile& operator=(const ApplicationFile&) = delete;

  bool IsOpen() const { return handle_ != nullptr; }

  // The record whose key `keyNumber` is `key` exactly, or nothing.
  std::optional<std::string> ReadExact(const std::string& key, int32_t keyNumber = 1);
  // The first record whose key `keyNumber` is at or after `key` (a shorter key compares as a prefix),
  // or nothing.
  std::optional<std::string> ReadFrom(const std::string& key, int32_t keyNumber = 1);
  // The next record in the order of the key last positioned on (the first key's order when none was).
  std::optional<std::string> ReadNext();

 private:
  std::optional<std::string> Read(int32_t mode);

  FileHandle* handle_ = nullptr;
  int32_t recordCapacity_;
};

}  // namespace qln::security
