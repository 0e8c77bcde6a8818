/*
 * Opens keyed files for the commands through the C interface and classifies names by their text.
 * OpenFile stores an environment and then a handle in an OpenedFile, whose destructor releases
 * whichever of the two were set, even when OpenFile stopped halfway. IsRemoteName and IsViewName
 * look only at the name, while IsIndexedFile reads the file's first bytes.
 */
#include "cli/open_file.h"

#include <cctype>
#include <fstream>

#include "indexed/indexed_format.h"

namespace qln::tools {

OpenedFile::~OpenedFile() {
  if (handle != RMK_BAD_HANDLE) RMK_close(handle);
  if (env != nullptr) RMK_DeAllocEnv(env);
}

std::string OpenFile(const std::string& path, bool writable, OpenedFile* file, const std::string& dataPath) {
  file->env = RMK_AllocEnv();
  if (file->env == nullptr) return "cannot make an environment";
  // When the data path is refused, the environment is already stored in file, so the OpenedFile
  // destructor frees it; the caller does not need to.
  if (!dataPath.empty() && RMSetEnvMode(file->env, RM_ENV_DATA_PATH, RM_TEXT_VALUE(dataPath.c_str())) == RM_REFUSED) {
    return "data path refused: " + dataPath;
  }
  int32_t error = 0;
  file->handle = RMK_OpenExt(file->env, path.c_str(), nullptr, 0, writable ? 0 : RMK_OPEN_READONLY, &error);
  if (file->handle == RMK_BAD_HANDLE) return "cannot open " + path + " (error " + std::to_string(error) + ")";
  return "";
}

bool IsRemoteName(const std::string& name) {
  static const std::string kPrefix = "[rmt:";
  if (name.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // Each input byte is lowercased and compared with the lowercase prefix, so "[RMT:" also
    // matches; only the prefix is checked, not the host, port or name after it.
    if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

bool IsViewName(const std::string& name) { return name.find('@') != std::string::npos; }

bool IsIndexedFile(const std::string& path) {
  uint8_t magic[indexed::kMagicLength] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(magic), sizeof magic);
  // A missing file, or one shorter than the magic, yields fewer bytes than requested and counts as
  // not indexed.
  return in.gcount() == static_cast<std::streamsize>(sizeof magic) && indexed::HasIndexedMagic(magic);
}

std::string LastError(FileHandle* handle) {
  const char* text = RMK_strerr(handle);
  return "error " + std::to_string(RMK_geterrno(handle)) + (text != nullptr ? std::string(": ") + text : "");
}

}  // namespace qln::tools
