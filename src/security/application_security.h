// The application's own company and user security: the control file (one record per company) and the
// security file (one record per user, with the scrambled password) under the data path, consulted by
// a local logon when no external security library is configured, with the signon dialog when the
// codes given do not validate.
//
//   control file  <data path>/qcx/sy0ctl.qcx   company record: key "c" + code (upper case, blank-padded
//                                               to 3 characters)
//   security file <data path>/qcx/sy0sec.qcx   user record: key "U" + code (likewise); byte 56 "U";
//                                               bytes 60..68 the scrambled password
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

namespace qln::security {

constexpr int32_t kUserTypeOffset = 56;
constexpr int32_t kStoredPasswordOffset = 60;
constexpr int32_t kMostCodeLength = 3;

std::string ControlFilePath(const std::string& dataPath);
std::string SecurityFilePath(const std::string& dataPath);

// The 4-byte key of a company or user code ("c" or "U", the code upper-cased and blank-padded to 3);
// empty when the code is longer than 3 characters.
std::string CodeKey(char type, const std::string& code);

// Whether the stored codes validate.
bool CompanyIsValid(Environment* env);
bool UserIsValid(Environment* env);

// The codes the control file lists (records beginning with "c") and the security file lists (records
// beginning with "U" whose type byte is "U"), in key order.
std::vector<std::string> CompanyCodes(Environment* env);
std::vector<std::string> UserCodes(Environment* env);

// A local logon against the application's files: true when it succeeds. Without the control file the
// application has no security and every logon succeeds. Codes that do not validate show the signon
// dialog, or, when the flags forbid it or no dialog can be shown (no host handler and no system dialog),
// fail with *status set to RM_LOGON_STATUS_NO_DIALOG.
bool ApplicationLogon(Environment* env, int32_t* status);

}  // namespace qln::security
