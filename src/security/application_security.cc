/*
 * Validates a local logon against the application's control and security files. It splits a
 * combined user code, checks the user and then the company by exact keyed reads, and falls back to
 * the signon dialog. Lookups upper-case the environment's codes in place, so later readers see
 * that form.
 */
#include "security/application_security.h"

#include <cctype>
#include <cstring>
#include <optional>

#include "codec/signon_scramble.h"
#include "common/path_rules.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "security/application_file.h"
#include "security/signon_dialog.h"

namespace qln::security {

namespace {

std::string ApplicationPath(const std::string& dataPath, const char* name) {
  // The separator in the relative part follows the data path: "/data" gives qcx/sy0ctl.qcx,
  // anything else a backslash. When joining fails, the relative path alone is used.
  const std::string relative = std::string("qcx") + (!dataPath.empty() && dataPath[0] == '/' ? "/" : "\\") + name;
  return JoinToDirectory(dataPath, relative).value_or(relative);
}

std::string UpperCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Upper-cases a stored code in place, as the lookups do.
void UpperCaseInPlace(char* field) {
  for (char* c = field; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) { return UpperCased(a) == UpperCased(b); }

bool IsUserRecord(const std::string& record) {
  // A record shorter than 57 bytes cannot reach the type byte at 56, so it is not a user record.
  return !record.empty() && record[0] == 'U' && record.size() > static_cast<size_t>(kUserTypeOffset) &&
         record[kUserTypeOffset] == 'U';
}

bool PasswordMatches(const std::string& record, const char* entered) {
  // The stored password must lie wholly inside the record. It is descrambled with the process
  // signon table and compared ignoring case; a failed descramble never matches.
  if (record.size() < static_cast<size_t>(kStoredPasswordOffset) + kStoredPasswordSize) return false;
  const std::optional<std::string> clear =
      DescramblePassword(std::string_view(record).substr(kStoredPasswordOffset, kStoredPasswordSize), ProcessSignonTable());
  return clear.has_value() && EqualIgnoringCase(*clear, entered);
}

// The codes of the records from `type` onward that begin with `type` (and pass `accept`).
template <typename Accept>
std::vector<std::string> CodesOf(ApplicationFile& file, char type, Accept accept) {
  std::vector<std::string> codes;
  if (!file.IsOpen()) return codes;
  // The walk stops at an empty record, at a failed read, or at the first record whose first byte
  // is another type. Each code keeps its blank padding.
  for (std::optional<std::string> record = file.ReadFrom(std::string(1, type));
       record.has_value() && !record->empty() && (*record)[0] == type; record = file.ReadNext()) {
    if (accept(*record)) codes.push_back(record->substr(1, kMostCodeLength));
  }
  return codes;
}

// A user code "USER|COMPANY|FOURTH" carries the other codes: each "|" ends the value before it.
void SplitCombinedUserCode(Environment* env) {
  // For example, "ana|acme|x" leaves userCode "ana", companyCode "acme" and logonString4 "x".
  // Without a second bar, logonString4 is left as it was; each copy is cut to its field.
  char* bar = std::strchr(env->userCode, '|');
  if (bar == nullptr) return;
  *bar = '\0';
  char* company = bar + 1;
  if (char* second = std::strchr(company, '|')) {
    *second = '\0';
    std::strncpy(env->logonString4, second + 1, sizeof env->logonString4 - 1);
    env->logonString4[sizeof env->logonString4 - 1] = '\0';
  }
  std::strncpy(env->companyCode, company, sizeof env->companyCode - 1);
  env->companyCode[sizeof env->companyCode - 1] = '\0';
}

bool ControlFileExists(Environment* env) {
  const std::string path = ControlFilePath(env->dataPath);
  // A path starting with '/' is tested by opening the file; any other path by the platform's file
  // test.
  if (path[0] == '/') return ApplicationFile(env, path).IsOpen();
  return platform::FileExists(WithSeparator(path, platform::kPathSeparator));
}

}  // namespace

std::string ControlFilePath(const std::string& dataPath) { return ApplicationPath(dataPath, "sy0ctl.qcx"); }
std::string SecurityFilePath(const std::string& dataPath) { return ApplicationPath(dataPath, "sy0sec.qcx"); }

std::string CodeKey(char type, const std::string& code) {
  // CodeKey('U', "ab") gives "UAB "; a four-character code gives an empty key, which callers treat
  // as not found.
  if (code.size() > static_cast<size_t>(kMostCodeLength)) return {};
  std::string key = std::string(1, type) + UpperCased(code);
  key.resize(1 + kMostCodeLength, ' ');
  return key;
}

bool CompanyIsValid(Environment* env) {
  if (env->companyCode[0] == '\0') return false;
  ApplicationFile control(env, ControlFilePath(env->dataPath));
  if (!control.IsOpen()) return false;
  UpperCaseInPlace(env->companyCode);
  const std::string key = CodeKey('c', env->companyCode);
  return !key.empty() && control.ReadExact(key).has_value();
}

bool UserIsValid(Environment* env) {
  ApplicationFile security(env, SecurityFilePath(env->dataPath));
  if (!security.IsOpen()) return false;
  UpperCaseInPlace(env->userCode);
  const std::string key = CodeKey('U', env->userCode);
  if (!key.empty()) {
    if (const std::optional<std::string> record = security.ReadExact(key)) {
      // An empty user code whose blank key is found is refused outright, without the fallback
      // below.
      if (env->userCode[0] == '\0') return false;
      // A found record with a wrong password, or not of user type, falls through to the check
      // below.
      if (IsUserRecord(*record) && PasswordMatches(*record, env->password)) return true;
    }
  }
  // A file without user records accepts every user.
  const std::optional<std::string> first = security.ReadFrom("U");
  return !(first.has_value() && !first->empty() && (*first)[0] == 'U');
}

std::vector<std::string> CompanyCodes(Environment* env) {
  ApplicationFile control(env, ControlFilePath(env->dataPath));
  return CodesOf(control, 'c', [](const std::string&) { return true; });
}

std::vector<std::string> UserCodes(Environment* env) {
  ApplicationFile security(env, SecurityFilePath(env->dataPath));
  return CodesOf(security, 'U', IsUserRecord);
}

bool ApplicationLogon(Environment* env, int32_t* status) {
  if (!ControlFileExists(env)) return true;
  SplitCombinedUserCode(env);
  // The company is neither looked up nor upper-cased when the user fails.
  if (UserIsValid(env) && CompanyIsValid(env)) return true;
  // A forbidden dialog, or none that can be shown (no handler, no system dialog): the logon declines.
  if ((env->setting20 & RM_LOGON_NO_DIALOG) == 0) {
    const SignonOutcome outcome = RunSignonDialog(env);
    if (outcome != SignonOutcome::NoDialog) return outcome == SignonOutcome::Valid;
  }
  *status = RM_LOGON_STATUS_NO_DIALOG;
  return false;
}

}  // namespace qln::security
