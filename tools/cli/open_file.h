// A keyed file opened through the C interface for one command: the environment and the handle, both
// released when the command ends, and the error texts the commands print.
#pragma once

#include <string>

#include "qlnio.h"

namespace qln::tools {

struct OpenedFile {
  Environment* env = nullptr;
  FileHandle* handle = RMK_BAD_HANDLE;

  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();
};

// Opens `path` (read-only unless `writable`), in an environment whose data path is `dataPath`. Returns
// "" or the reason, with the error number.
std::string OpenFile(const std::string& path, bool writable, OpenedFile* file, const std::string& dataPath = "");

// True when `name` names a file on a network file server: it starts with "[rmt:" in any case.
bool IsRemoteName(const std::string& name);

// True when `name` names a view (it holds an at sign) rather than a file.
bool IsViewName(const std::string& name);

// True when the file at `path` begins with an indexed file's magic.
bool IsIndexedFile(const std::string& path);

// "error N: text" for the handle's last error.
std::string LastError(FileHandle* handle);

}  // namespace qln::tools
