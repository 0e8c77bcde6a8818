/*
 * Builds the application files that the server and logon tests read, each as a keyed file made
 * with the library and filled record by record. MakeStandardApplicationFiles makes a control file
 * and a security file under qcx. MakeModuleDictionaries makes company and user files, table and
 * field dictionaries, a data-directory text file, two data files and a .ddf file. Every maker
 * returns an empty string on success or a message for the first step that failed, and stops there.
 */
#include "support/application_files.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "codec/signon_scramble.h"
#include "create/keyed_create.h"
#include "qlnio.h"
#include "security/application_security.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace qln::testing {

// The layout is U, the code, |, the code and " user", spaces up to security::kUserTypeOffset, then
// the type U padded to four bytes and the password scrambled with 'Q' and the default table; JOE
// gives UJOE|JOE user followed by padding.
std::string UserRecord(const std::string& code, const char* password) {
  std::string record = "U" + code + "|" + code + " user";
  record.resize(security::kUserTypeOffset, ' ');
  record += "U   ";
  record += *ScramblePassword(password, 'Q', DefaultSignonTable());
  return record;
}

// A creation failure is returned as it is. After opening, the records are written in order, and
// the loop stops at the first one that fails, or writes none if the open failed.
std::string MakeApplicationFile(const std::string& dataDirectory, const char* name, const std::vector<std::string>& records) {
  std::filesystem::create_directories(dataDirectory + "/qcx");
  const std::string path = dataDirectory + "/qcx/" + name;
  const std::string made = tools::CreateKeyedFile(path, FieldKeyDesign(120, {{4}}));
  if (!made.empty()) return made;
  Environment* env = RMK_AllocEnv();
  FileHandle* h = OpenFile(env, path);
  std::string outcome;
  if (h == RMK_BAD_HANDLE) outcome = "cannot open " + path;
  for (size_t i = 0; outcome.empty() && i < records.size(); ++i) {
    if (WriteRecord(h, records[i]) != 0) outcome = "cannot write " + records[i];
  }
  RMK_DeAllocEnv(env);
  return outcome;
}

std::string MakeStandardApplicationFiles(const std::string& dataDirectory) {
  // The security file holds JOE with SECRET, a code AB with a trailing space, and a record whose
  // text says it has no type byte.
  const std::string control = MakeApplicationFile(dataDirectory, "sy0ctl.qcx", {"cACM|Acme", "cNOR|North", "xZZZ|not a company"});
  if (!control.empty()) return control;
  return MakeApplicationFile(dataDirectory, "sy0sec.qcx",
                             {UserRecord("JOE", "SECRET"), UserRecord("AB ", "ab"), "Ux  |no type byte"});
}

namespace {

bool WriteTextFile(const std::string& path, const std::string& text) {
  // Binary mode writes the text byte for byte, and the result is the stream's state after writing.
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

std::string Padded(std::string text, size_t width) {
  // resize pads with spaces and also cuts a longer text to width, so the fixed layouts below never
  // grow.
  text.resize(width, ' ');
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Number5(int number) {
  char text[8];
  // %05d turns 7 into 00007.
  std::snprintf(text, sizeof text, "%05d", number);
  return text;
}

// A keyed file of fixed-position records whose keys are byte ranges of the data.
std::string MakeFixedFile(const std::string& path, int16_t maxLength,
                          const std::vector<std::vector<tools::SegmentDesign>>& keys,
                          const std::vector<std::string>& records) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  tools::KeyedFileDesign design;
  design.maxRecordLength = maxLength;
  design.separator = '|';
  // Each inner vector is the segment list of one key, and the keys are added in the order given.
  for (const auto& segments : keys) design.keys.push_back({segments});
  const std::string made = tools::CreateKeyedFile(path, design);
  if (!made.empty()) return made;
  Environment* env = RMK_AllocEnv();
  FileHandle* h = OpenFile(env, path);
  std::string outcome = h == RMK_BAD_HANDLE ? "cannot open " + path : "";
  for (size_t i = 0; outcome.empty() && i < records.size(); ++i) {
    if (WriteRecord(h, records[i]) != 0) outcome = "cannot write record " + std::to_string(i) + " of " + path;
  }
  RMK_DeAllocEnv(env);
  return outcome;
}

// A segment of length bytes starting at byte offset of the record.
tools::SegmentDesign Bytes(uint16_t offset, uint8_t length) { return tools::SegmentDesign{0, offset, length}; }

std::string TableRecord(const std::string& key, const std::string& name, const std::string& dataName, int variantField,
                        int variantOffset, int variantLength, char level) {
  // The key starts at 0 with the name after it and the data name at 38. From 107 come three
  // five-digit numbers, 16 spaces, the level at 138 and 5 spaces, for 144 bytes in all, the
  // maximum length the .dd files are made with.
  return Padded(Padded(key + name, 38) + dataName, 107) + Number5(variantField) + Number5(variantOffset) +
         Number5(variantLength) + Padded("", 16) + level + Padded("", 5);
}

std::string FieldRecord(const std::string& id, const std::string& table, const std::string& name, char type,
                        int field, int offset, int length, char decimals, const std::string& recordType, char level) {
  // The id is padded to 8, the table starts at 8, the name at 16 and the type at 96. The numbers
  // sit at 97, 102 and 107, the decimals at 112, the record type at 113 and the level at 123,
  // padded to 125 bytes. So arfld.dd's keys are the id, the name, and the table with the field
  // number and offset.
  return Padded(Padded(Padded(id, 8) + table + name, 96) + type + Number5(field) + Number5(offset) + Number5(length) + decimals +
                    Padded(recordType, 10) + level,
                125);
}

}  // namespace

std::string MakeModuleDictionaries(const std::string& dataDirectory, const std::string& user, const std::string& company) {
  const std::string& d = dataDirectory;
  // The company code is upper-cased and padded to 3, |Acme pads it out to byte 212, then 320|rest
  // follows, for 220 bytes within the 300 maximum.
  std::string companyRecord = Padded(Padded(Upper(company), 3) + "|Acme", 212) + "320|rest";
  std::string outcome = MakeFixedFile(d + "/qcx/sy0cmp.qcx", 300, {{Bytes(0, 3)}}, {companyRecord});
  // User and company, each upper-cased and padded to 3; the user file's 9-byte key covers these
  // six bytes and A/R.
  const std::string who = Padded(Upper(user), 3) + Padded(Upper(company), 3);
  // Each step runs only while every earlier one succeeded, so outcome holds the first failure.
  if (outcome.empty()) {
    outcome = MakeFixedFile(d + "/qcx/sy1usr.qcx", 60, {{Bytes(0, 9)}},
                            {who + "A/R|level...7|"});
  }
  if (outcome.empty()) {
    outcome = MakeFixedFile(d + "/ddicts/arfile.dd", 144, {{Bytes(0, 8)}},
                            {TableRecord("00000000", "ZERO", "ar0zero", 0, 0, 0, '1'),
                             TableRecord("AR000001", "CUSTOMERS", "ar0cus", 2, 1, 1, '3'),
                             TableRecord("AR000002", "PAYROLL", "ar0pay", 0, 0, 0, '8'),
                             TableRecord("AR000003", "ESCAPE", "../up", 0, 0, 0, '1'),
                             TableRecord("AR000004", "ORDERS", "ar0ord", 3, 2, 2, '1')});
  }
  if (outcome.empty()) {
    outcome = MakeFixedFile(d + "/ddicts/syfile.dd", 144, {{Bytes(0, 8)}},
                            {TableRecord("SY000001", "SY0_CompanyParameters", "sy0cmp", 0, 0, 0, '1')});
  }
  if (outcome.empty()) {
    outcome = MakeFixedFile(d + "/ddicts/arfld.dd", 125, {{Bytes(0, 8)}, {Bytes(16, 31)}, {Bytes(8, 8), Bytes(97, 10)}},
                            {FieldRecord("F0001", "AR000001", "CODE", 'A', 1, 1, 5, ' ', "", '1'),
                             FieldRecord("F0003", "AR000001", "OPENED", 'D', 2, 2, 6, ' ', "", '1'),
                             FieldRecord("F0002", "AR000001", "KIND", ' ', 2, 1, 1, ' ', "", '1'),
                             FieldRecord("F0004", "AR000001", "BALANCE", 'N', 3, 1, 7, '2', "", '9'),
                             FieldRecord("F0005", "AR000001", "YEAR", 'R', 4, 1, 4, ' ', "A\"B", '1'),
                             FieldRecord("F0006", "AR000002", "PAY", ' ', 1, 1, 9, ' ', "", '1'),
                             FieldRecord("F0007", "AR000004", "NUMBER", ' ', 1, 1, 6, ' ', "", '1')});
  }
  const std::string dataDirectoryFile = d + "/ar" + Lower(company);
  // The second line, data/ar, is the directory the loop below makes the data files in.
  if (outcome.empty() && !WriteTextFile(dataDirectoryFile, "not this one\ndata/ar\n")) outcome = "cannot write " + dataDirectoryFile;
  for (const char* table : {"ar0cus", "ar0ord"}) {
    if (!outcome.empty()) break;
    // With the company acm, this makes data/ar/ar0cusacm.qcx and data/ar/ar0ordacm.qcx.
    outcome = MakeFixedFile(d + "/data/ar/" + table + Lower(company) + ".qcx", 100, {{Bytes(0, 4)}}, {"0001|first"});
  }
  if (outcome.empty()) {
    // The .ddf file takes external keys of 6 bytes. Its key list is replaced by one 6-byte segment
    // as given, and it gets one record stored under the external key 000001.
    auto design = FieldKeyDesign(400, {{6}});
    design.externalKeyLength = 6;
    design.keys = {tools::KeyDesign{{tools::SegmentDesign{255, 0, 6}}}};
    outcome = BuildKeyedFile(d + "/tarnwick.ddf", design,
                             {{"000001", "LEDGER|ledger.dat|3|4|5|6|7|8|the ninth field, rather long|10|11|12|"
                                         "the thirteenth"}});
  }
  return outcome;
}

}  // namespace qln::testing
