#include "cli/open_file.h"

namespace qln::tools {

OpenedFile::~OpenedFile() {
  if (handle != RMK_BAD_HANDLE) RMK_close(handle);
  if (env != nullptr) RMK_DeAllocEnv(env);
}

std::string OpenFile(const std::string& path, bool writable, OpenedFile* file) {
  file->env = RMK_AllocEnv();
  if (file->env == nullptr) return "cannot make an environment";
  int32_t error = 0;
  file->handle = RMK_OpenExt(file->env, path.c_str(), nullptr, 0, writable ? 0 : RMK_OPEN_READONLY, &error);
  if (file->handle == RMK_BAD_HANDLE) return "cannot open " + path + " (error " + std::to_string(error) + ")";
  return "";
}

std::string LastError(FileHandle* handle) {
  const char* text = RMK_strerr(handle);
  return "error " + std::to_string(RMK_geterrno(handle)) + (text != nullptr ? std::string(": ") + text : "");
}

}  // namespace qln::tools
