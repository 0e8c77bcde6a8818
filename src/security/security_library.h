// The external security library: found through the settings file "RMODBSEC64.INI" in the data path
// (section "Security", value "DLL"), loaded with its four entry points, and released.
#pragma once

#include <cstdint>
#include <string>

#include "core/records.h"

namespace qln::security {

constexpr const char kSettingsFileName[] = "RMODBSEC64.INI";

// The settings file's name for a data path.
std::string SettingsFilePath(const std::string& dataPath);

// Loads the library the settings file in the environment's data path names (any library loaded before
// is released first): 0 with the hooks installed, RMK_E_NO_SUCH_FILE when there is no settings file
// (no hooks), RMK_E_LOGON when the value is missing or the library or one of its entry points cannot
// be had (no hooks).
int32_t LoadSecurityLibrary(Environment* env);
// Loads the library of that name for a logon at a server that asked for it: joined to the data path
// first, then (a bare name) from the system's library directories. Same results as above.
int32_t LoadNamedSecurityLibrary(Environment* env, const std::string& name);

}  // namespace qln::security
