// What the targets that fuzz whole files share: reading and writing a file's bytes, applying an
// input's byte patches to a well-formed base file, and reading in one direction until the reads end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qlnio.h"

namespace qln::fuzzing {

// A new directory under /tmp for the target's files (`name`-XXXXXX); aborts when none can be made.
inline std::string MakeWorkDirectory(const std::string& name) {
  std::string pattern = "/tmp/" + name + "-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) abort();
  return pattern;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// `base` with the input's patches from data[1] on: groups of 4 bytes, a 24-bit position taken modulo
// the file's size and the byte to put there.
inline std::vector<uint8_t> PatchedFile(const std::vector<uint8_t>& base, const uint8_t* data, size_t size) {
  constexpr size_t kPatchSize = 4;
  std::vector<uint8_t> file = base;
  for (size_t at = 1; !file.empty() && at + kPatchSize <= size; at += kPatchSize) {
    const uint32_t position = (data[at] << 16 | data[at + 1] << 8 | data[at + 2]) % file.size();
    file[position] = data[at + 3];
  }
  return file;
}

// Reads in `mode` from the handle's position until a read fails; more records than `most` is a
// finding (abort).
inline void ReadToTheEnd(FileHandle* h, int32_t mode, size_t most) {
  char buffer[512];
  for (size_t records = 0; RMK_read(h, buffer, sizeof buffer, mode) != -1;) {
    if (++records > most) {
      std::fprintf(stderr, "reads in mode %d went on past %zu records\n", mode, most);
      abort();
    }
  }
}

// Writes `file` to `path`, opens it read-only in an environment of its own and, when it opens, hands
// the handle to `read`.
template <typename Read>
void OpenAndRead(const std::string& path, const std::vector<uint8_t>& file, Read&& read) {
  WriteFileBytes(path, file.data(), file.size());
  Environment* env = RMK_AllocEnv();
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, path.c_str(), nullptr, 0, RMK_OPEN_READONLY, &error);
  if (h != RMK_BAD_HANDLE) {
    read(h);
    RMK_close(h);
  }
  RMK_DeAllocEnv(env);
}

}  // namespace qln::fuzzing
