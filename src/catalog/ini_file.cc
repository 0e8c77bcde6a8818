/*
 * Reads the whole file within the catalog size limit and parses the text as INI; any read failure
 * yields no value.
 */
#include "catalog/ini_file.h"

#include "catalog/table_list.h"
#include "platform/platform.h"

namespace qln::catalog {

std::optional<IniText> ReadIniFile(const std::string& path) {
  std::string text;
  if (!platform::ReadWholeFile(path, kCatalogFileLimit, &text)) return std::nullopt;
  return IniText(text);
}

}  // namespace qln::catalog
