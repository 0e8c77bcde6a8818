// Fuzzes the catalog's text readers: the input is read as an INI text, every value of every section is
// parsed as a field definition, and the whole input is parsed as one definition too. Every text field
// of a column must end within its capacity, and the reader must give back each key it listed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "catalog/field_definition.h"
#include "common/ini_text.h"

namespace {

template <size_t N>
void RequireTerminated(const char (&field)[N]) {
  if (::strnlen(field, N) >= N) std::abort();
}

void Parse(const std::string& text) {
  ColumnDef column;
  std::memset(&column, 0x5A, sizeof column);  // the parser must terminate what it writes
  qln::catalog::CopyText(column.name, sizeof column.name, "fuzz");
  qln::catalog::CopyText(column.format, sizeof column.format, "");
  qln::catalog::CopyText(column.className, sizeof column.className, "");
  qln::catalog::CopyText(column.mustBe, sizeof column.mustBe, "");
  qln::catalog::CopyText(column.recType, sizeof column.recType, "");
  qln::catalog::CopyText(column.sameAs, sizeof column.sameAs, "");
  qln::catalog::ParseFieldDefinition(&column, text);
  RequireTerminated(column.name);
  RequireTerminated(column.format);
  RequireTerminated(column.className);
  RequireTerminated(column.mustBe);
  RequireTerminated(column.recType);
  RequireTerminated(column.sameAs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Parse(text);
  const qln::IniText ini(text);
  for (const std::string& section : ini.Sections()) {
    for (const std::string& key : ini.Keys(section)) {
      // A listed key has a value: the reader gives back neither of two different fallbacks (a value may
      // spell one of them out itself).
      const std::string missing = "\x01missing";
      const std::string absent = "\x02" "absent";
      const std::string value = ini.Value(section, key, missing);
      if (value == missing && ini.Value(section, key, absent) == absent) std::abort();
      Parse(value);
    }
  }
  return 0;
}
