// Names given relative to the library's own directory.
#include "platform/platform.h"

namespace qln::platform {

std::string ExpandModulePath(const std::string& name) {
  if (name.compare(0, 2, "~/") != 0) return name;
  return ModuleDirectory() + kPathSeparator + name.substr(2);
}

}  // namespace qln::platform
