// The application's control and security files, made for the logon tests under a data directory:
// <dir>/qcx/sy0ctl.qcx and <dir>/qcx/sy0sec.qcx, keyed on their first 4 bytes.
#pragma once

#include <string>
#include <vector>

namespace qln::testing {

// A user record: "U" + code, the type byte "U" at 56 and the password scrambled at 60.
std::string UserRecord(const std::string& code, const char* password);

// Creates <dataDirectory>/qcx/<name> holding `records`; "" or what went wrong.
std::string MakeApplicationFile(const std::string& dataDirectory, const char* name, const std::vector<std::string>& records);

// Companies ACM and NOR; users JOE (password SECRET) and "AB " (password ab).
std::string MakeStandardApplicationFiles(const std::string& dataDirectory);

}  // namespace qln::testing
