/*
 * Finds, loads and installs the external security library as a set of hooks on the environment.
 * The library's name comes either from the Security/DLL value of the settings file in the data
 * path, or from a server. Loading tries the name joined to the data path, then the system's
 * library search for bare names only. Installation first releases any earlier hooks and succeeds
 * only when all four entry points are found. On any failure the module is unloaded and the
 * environment is left with no hooks.
 */
#include "security/security_library.h"

#include <cstring>
#include <new>
#include <optional>

#include "common/ini_text.h"
#include "common/path_rules.h"
#include "core/registry.h"
#include "diag/log.h"
#include "platform/platform.h"
#include "qlnio.h"

namespace qln::security {

namespace {

// A settings file larger than this is not a settings file.
constexpr size_t kMostSettingsBytes = 64 * 1024;

std::string LocalName(const std::string& name) { return WithSeparator(name, platform::kPathSeparator); }

// The file name after the last separator of either kind.
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The bare name may go to the system's library search: not a relative or rooted name, no drive.
bool MayUseSystemSearch(const std::string& name) {
  return !name.empty() && name[0] != '.' && name[0] != '\\' && !(name.size() >= 2 && name[1] == ':') &&
         name.find_first_of("/\\") == std::string::npos;
}

void* LoadLibraryNamed(const std::string& dataPath, const std::string& name) {
  // The copy beside the data path always wins over a library of the same name in the system's
  // directories.
  if (const std::optional<std::string> joined = JoinToDirectory(dataPath, name)) {
    if (void* module = platform::LoadModule(LocalName(*joined).c_str())) return module;
  }
  return MayUseSystemSearch(name) ? platform::LoadSystemModule(name.c_str()) : nullptr;
}

template <typename Proc>
Proc EntryPoint(void* module, const char* name) {
  return reinterpret_cast<Proc>(platform::FindSymbol(module, name));
}

int32_t InstallLibrary(Environment* env, const std::string& name) {
  // Released before the name is even checked, so every failure below ends with no hooks installed.
  ReleaseSecurityHooks(env);
  if (name.empty()) return RMK_E_LOGON;
  void* module = LoadLibraryNamed(env->dataPath, name);
  if (module == nullptr) {
    Log("Security library %s could not be loaded", name.c_str());
    return RMK_E_LOGON;
  }
  auto* hooks = new (std::nothrow) SecurityHooks();
  if (hooks == nullptr) {
    platform::UnloadModule(module);
    return RMK_E_NO_MEMORY;
  }
  hooks->module = module;
  hooks->logon = EntryPoint<RMSecurityLogonProc>(module, "TWKLogon");
  hooks->accessFile = EntryPoint<RMSecurityAccessFileProc>(module, "TWKAccessFile");
  hooks->accessColumn = EntryPoint<RMSecurityAccessColumnProc>(module, "TWKAccessColumn");
  hooks->logoff = EntryPoint<RMSecurityLogoffProc>(module, "TWKLogoff");
  // All four entry points are required. A library missing any one of them is unloaded and never
  // installed.
  if (hooks->logon == nullptr || hooks->accessFile == nullptr || hooks->accessColumn == nullptr ||
      hooks->logoff == nullptr) {
    Log("Security library %s lacks an entry point", name.c_str());
    platform::UnloadModule(module);
    delete hooks;
    return RMK_E_LOGON;
  }
  const std::string fileName = FileNameOf(name);
  // Only the file name is kept, cut to one byte less than the field, whether the name came from
  // the settings file or from the server.
  std::strncpy(hooks->libraryName, fileName.c_str(), sizeof hooks->libraryName - 1);
  env->securityHooks = hooks;
  return 0;
}

}  // namespace

std::string SettingsFilePath(const std::string& dataPath) {
  // When the data path cannot be joined, the bare settings file name is used, relative to the
  // process's current directory.
  return JoinToDirectory(dataPath, kSettingsFileName).value_or(kSettingsFileName);
}

int32_t LoadSecurityLibrary(Environment* env) {
  ReleaseSecurityHooks(env);
  const std::string settingsPath = LocalName(SettingsFilePath(env->dataPath));
  if (!platform::FileExists(settingsPath)) return RMK_E_NO_SUCH_FILE;
  std::string text;
  // The file is read with a 64 KiB limit. An unreadable file is a logon error rather than "no
  // settings file", so the application's own security is not used as a fallback.
  if (!platform::ReadWholeFile(settingsPath, kMostSettingsBytes, &text)) return RMK_E_LOGON;
  // A missing value yields an empty name, which InstallLibrary turns into RMK_E_LOGON.
  return InstallLibrary(env, IniText(text).Value("Security", "DLL", ""));
}

int32_t LoadNamedSecurityLibrary(Environment* env, const std::string& name) { return InstallLibrary(env, name); }


}  // namespace qln::security
