// Catalog .INI files, read with the library's one INI reader on every system (sections, keys, comments
// and quoting as IniText reads them), so a catalog lists the same everywhere.
#pragma once

#include <optional>
#include <string>

#include "common/ini_text.h"

namespace qln::catalog {

// The file's text read as INI, or nothing when it cannot be read (missing, unreadable, larger than the
// catalog file limit).
std::optional<IniText> ReadIniFile(const std::string& path);

}  // namespace qln::catalog
