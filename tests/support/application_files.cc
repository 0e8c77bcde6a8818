#include "support/application_files.h"

#include <filesystem>

#include "codec/signon_scramble.h"
#include "create/keyed_create.h"
#include "qlnio.h"
#include "security/application_security.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace qln::testing {

std::string UserRecord(const std::string& code, const char* password) {
  std::string record = "U" + code + "|" + code + " user";
  record.resize(security::kUserTypeOffset, ' ');
  record += "U   ";
  record += *ScramblePassword(password, 'Q', DefaultSignonTable());
  return record;
}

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
  const std::string control = MakeApplicationFile(dataDirectory, "sy0ctl.qcx", {"cACM|Acme", "cNOR|North", "xZZZ|not a company"});
  if (!control.empty()) return control;
  return MakeApplicationFile(dataDirectory, "sy0sec.qcx",
                             {UserRecord("JOE", "SECRET"), UserRecord("AB ", "ab"), "Ux  |no type byte"});
}

}  // namespace qln::testing
