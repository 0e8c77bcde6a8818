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

// The application's module dictionaries under `dataDirectory`, for user `user` of company `company`
// (either may be empty):
//   qcx/sy0cmp.qcx    the company's record, format digits "320" at byte 212
//   qcx/sy1usr.qcx    the user's level 7 for module AR
//   ddicts/arfile.dd  tables: a "00000000" record, CUSTOMERS (level 3, record-type marker field 2 at 1,
//                     length 1), PAYROLL (level 8), ESCAPE (data name "../up"), ORDERS (level 1,
//                     marker field 3 at 2, length 2, which no field matches)
//   ddicts/syfile.dd  the table SY0_CompanyParameters (data name "sy0cmp")
//   ddicts/arfld.dd   fields: CUSTOMERS' CODE, KIND, OPENED, BALANCE (level 9), YEAR (record type
//                     A"B); PAYROLL's PAY; ORDERS' NUMBER
//   ar<company>       a text file naming "data/ar" on its second line
//   data/ar/          the data files of CUSTOMERS and ORDERS, '|'-separated
//   tarnwick.ddf      one table, LEDGER, whose record has the long fields 9 and 13
// Returns "" or what went wrong.
std::string MakeModuleDictionaries(const std::string& dataDirectory, const std::string& user, const std::string& company);

}  // namespace qln::testing
