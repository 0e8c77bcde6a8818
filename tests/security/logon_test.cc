/*
 * Checks how the security settings, control and security file paths are joined to a data
 * directory, how stored passwords scramble and read back, and how RMLogon and RMLogoff behave in
 * three setups: with a security library named in a settings file, with no settings file, and
 * against the application's control and security files. LogonTest wraps RMLogon so each call
 * starts from a known status and message, and it keeps the flags and pass-through value in members
 * that the checks read afterwards. The signon dialog tests install ScriptedSignon as the handler
 * and share a SignonScript with it through g_script, which each case points at its own script
 * before logging on.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "codec/signon_scramble.h"
#include "common/path_rules.h"
#include "create/keyed_create.h"
#include "diag/log.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "security/application_security.h"
#include "security/security_library.h"
#include "support/application_files.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace {

using qln::testing::FieldKeyDesign;
using qln::testing::OpenFile;
using qln::testing::WriteRecord;

// A name rooted at the current drive, such as "\sec.dll", yields no path; UNC, drive-letter and
// slash-rooted names come back unchanged; a trailing separator on the directory is not doubled,
// and an empty directory leaves the name alone.
TEST(LogonPaths, SettingsFileAndJoinedNames) {
  struct Case {
    const char* directory;
    const char* name;
    std::optional<std::string> joined;
  };
  const Case cases[] = {
      {"C:\\", "RMODBSEC64.INI", "C:\\RMODBSEC64.INI"},
      {"/data", "RMODBSEC64.INI", "/data/RMODBSEC64.INI"},
      {"/data/", "RMODBSEC64.INI", "/data/RMODBSEC64.INI"},
      {"D:\\acct", "sec.dll", "D:\\acct\\sec.dll"},
      {"D:\\acct", "\\sec.dll", std::nullopt},
      {"D:\\acct", "\\\\server\\share\\sec.dll", "\\\\server\\share\\sec.dll"},
      {"D:\\acct", "E:sec.dll", "E:sec.dll"},
      {"D:\\acct", "/opt/sec.so", "/opt/sec.so"},
      {"", "sec.dll", "sec.dll"},
  };
  for (const Case& c : cases) EXPECT_EQ(qln::JoinToDirectory(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
  // The separator follows the directory's style, a backslash after "C:\" and a slash after
  // "/data", and the qcx paths below do the same.
  EXPECT_EQ(qln::security::SettingsFilePath("C:\\"), "C:\\RMODBSEC64.INI");
  EXPECT_EQ(qln::security::SettingsFilePath("/data"), "/data/RMODBSEC64.INI");
  EXPECT_EQ(qln::security::ControlFilePath("/data"), "/data/qcx/sy0ctl.qcx");
  EXPECT_EQ(qln::security::SecurityFilePath("D:\\acct"), "D:\\acct\\qcx\\sy0sec.qcx");
}

TEST(SignonScramble, StoredPasswordsReadBack) {
  // IsSignonTable accepts the default table but rejects one with a repeated character and one that
  // is a character short.
  const std::string_view table = qln::DefaultSignonTable();
  ASSERT_TRUE(qln::IsSignonTable(table));
  EXPECT_FALSE(qln::IsSignonTable(std::string(table.substr(1)) + "A")) << "a character twice";
  EXPECT_FALSE(qln::IsSignonTable(table.substr(1))) << "one short";
  // Every password of at most eight characters, the empty one included, must scramble to
  // kStoredPasswordSize characters and read back unchanged under each key; the nine-character
  // "toolongpw" is refused below.
  for (const char* clear : {"SECRET", "", "12345678", "a b"}) {
    for (const char key : {'K', '~', '!'}) {
      const std::optional<std::string> stored = qln::ScramblePassword(clear, key, table);
      ASSERT_TRUE(stored.has_value());
      ASSERT_EQ(stored->size(), qln::kStoredPasswordSize);
      EXPECT_EQ(qln::DescramblePassword(*stored, table), std::string(clear)) << clear << " under " << key;
    }
  }
  // The key character shapes the stored form, so the same password differs under 'K' and 'L'.
  EXPECT_NE(*qln::ScramblePassword("SECRET", 'K', table), *qln::ScramblePassword("SECRET", 'L', table));
  EXPECT_EQ(qln::DescramblePassword(" anything", table), std::string()) << "a leading blank holds no password";
  EXPECT_EQ(qln::DescramblePassword("\x01SECRET  ", table), std::nullopt) << "a key outside the table";
  EXPECT_EQ(qln::DescramblePassword("K\x7fSECRET ", table), std::nullopt) << "a character outside the table";
  EXPECT_EQ(qln::ScramblePassword("toolongpw", 'K', table), std::nullopt);
}

// The test security library, loaded by the test itself so that its table and call record stay while
// the library under test loads and releases it.
class TestSecurityLibrary {
 public:
  // The destructor unloads the module, so this object must outlive every call to SetTable and
  // Calls.
  explicit TestSecurityLibrary(const std::string& path) : module_(qln::platform::LoadModule(path.c_str())) {}
  ~TestSecurityLibrary() { qln::platform::UnloadModule(module_); }
  bool Loaded() const { return module_ != nullptr; }
  // TestSecuritySetTable replaces the answer table and also empties the call record.
  void SetTable(const char* table) {
    reinterpret_cast<void (*)(const char*)>(qln::platform::FindSymbol(module_, "TestSecuritySetTable"))(table);
  }
  std::string Calls() {
    return reinterpret_cast<const char* (*)()>(qln::platform::FindSymbol(module_, "TestSecurityCalls"))();
  }

 private:
  void* module_;
};

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LogonTest : public qln::testing::FileTest {
 protected:
  // Puts a copy of `library` in the data directory and a settings file naming it.
  void InstallSecurityLibrary(const char* library, const char* name) {
    std::filesystem::copy_file(library, dir_.path() + "/" + name, std::filesystem::copy_options::overwrite_existing);
    // The settings file holds a [Security] section whose DLL key names the copy by its bare file
    // name.
    dir_.Write(qln::security::kSettingsFileName, std::string("[Security]\r\nDLL=") + name + "\r\n");
  }

  // Resets status_ to -99 and clears message_ so that an unwritten value shows up in the checks;
  // flags go through flags_ because RMLogon takes them by pointer, and &passThrough_ reaches the
  // library as its first pass-through value while the second is null.
  int32_t Logon(const char* user, const char* company, const char* password, int32_t flags = 0,
                const char* fourth = "S4") {
    status_ = -99;
    std::memset(message_, 0, sizeof message_);
    flags_ = flags;
    return RMLogon(env_, user, company, password, fourth, &flags_, dir_.path().c_str(), &passThrough_, nullptr, &status_,
                   message_);
  }

  int32_t flags_ = 0;
  int32_t status_ = 0;
  int passThrough_ = 0;
  char message_[RM_LOGON_MESSAGE_SIZE] = {};
};

TEST_F(LogonTest, TheSecurityLibraryDecidesAndHearsEveryValue) {
  InstallSecurityLibrary(QLNIO_TEST_SECURITY_PATH, "sec_lib.so");
  TestSecurityLibrary library(dir_.path() + "/sec_lib.so");
  ASSERT_TRUE(library.Loaded());
  library.SetTable("logon|JOE|right|1|0|welcome\nlogon|ANN|pw|0|2|asks for the dialog\nlogon|BOB|pw|0|0|locked out\n"
                   "logoff|JOE|1|0|bye\nlogoff|BOB|0|0|stay\n");
  struct Case {
    const char* user;
    const char* password;
    int32_t result;
    int32_t status;
    const char* message;
  };
  // Tracing the table: JOE with "right" gets result 1, and the "welcome" message does not come
  // back; an unmatched password gets the library's default of 0, status 0 and "no such user",
  // reported as RM_LOGON_STATUS_REFUSED; BOB's result 0 is refused with the library's own message.
  const Case cases[] = {
      {"JOE", "right", 1, 0, ""},
      {"JOE", "wrong", 0, RM_LOGON_STATUS_REFUSED, "no such user"},
      {"ANN", "pw", 1, 2, ""},  // a library that leaves status 2 has logged the user on
      {"BOB", "pw", 0, RM_LOGON_STATUS_REFUSED, "locked out"},
  };
  for (const Case& c : cases) {
    // Although these calls pass RM_LOGON_NO_DIALOG, the library records them with flags=2, as the
    // expected call line below shows.
    EXPECT_EQ(Logon(c.user, "ACM", c.password, RM_LOGON_NO_DIALOG), c.result) << c.user << "/" << c.password;
    EXPECT_EQ(status_, c.status) << c.user << "/" << c.password;
    EXPECT_STREQ(message_, c.message) << c.user << "/" << c.password;
  }
  // Only the low 32 bits are compared, which matches how the test library prints a pointer.
  const std::string pointer = std::to_string(reinterpret_cast<uintptr_t>(&passThrough_) & 0xFFFFFFFFu);
  const std::string calls = library.Calls();
  EXPECT_NE(calls.find("logon user=JOE company=ACM password=right fourth=S4 flags=2 path=" + dir_.path() +
                       " logons=1 p1=" + pointer + " p2=0"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("logon user=BOB company=ACM password=pw fourth=S4 flags=2"), std::string::npos) << calls;
  // The library counts logons in the first four bytes of its state area, so a count of 2 would
  // mean that area was carried over between logons.
  EXPECT_EQ(calls.find("logons=2"), std::string::npos) << "each logon loads the library afresh:\n" << calls;

  int32_t flags = 0;
  // The table answers JOE's logoff with result 1 and BOB's with 0, whose message "stay" comes back
  // with a refused status.
  EXPECT_EQ(RMLogoff(env_, "JOE", nullptr, nullptr, nullptr, &flags, &status_, message_), 1);
  EXPECT_EQ(RMLogoff(env_, "BOB", nullptr, nullptr, nullptr, &flags, &status_, message_), 0);
  EXPECT_EQ(status_, RM_LOGON_STATUS_REFUSED);
  EXPECT_STREQ(message_, "stay");
  // BOB's logoff passes only the user, yet the library sees company ACM, password pw and fourth S4
  // from BOB's last logon, with flags 0 from the caller.
  EXPECT_NE(library.Calls().find("logoff user=BOB company=ACM password=pw fourth=S4 flags=0"), std::string::npos)
      << "logoff keeps the stored values it is not given";
}

TEST_F(LogonTest, ALibraryThatCannotServeFailsTheLogon) {
  struct Case {
    const char* name;
    const char* settings;
  };
  // This copy lacks an entry point; the first case's settings name it.
  std::filesystem::copy_file(QLNIO_TEST_SECURITY_INCOMPLETE_PATH, dir_.path() + "/incomplete.so");
  const Case cases[] = {
      {"the library lacks an entry point", "[Security]\nDLL=incomplete.so\n"},
      {"the named library is missing", "[Security]\nDLL=missing.so\n"},
      {"no DLL value", "[Security]\nOther=1\n"},
      {"a name rooted in the current drive", "[Security]\nDLL=\\sec.so\n"},
  };
  // The log goes to a file in the data directory so the final check can search it for the
  // password; passing nullptr afterwards stops the redirection.
  const std::string logPath = dir_.path() + "/library.log";
  qln::SetLogPathForTesting(logPath.c_str());
  for (const Case& c : cases) {
    dir_.Write(qln::security::kSettingsFileName, c.settings);
    EXPECT_EQ(Logon("JOE", "ACM", "hunter2"), 0) << c.name;
    EXPECT_EQ(status_, RMK_E_LOGON) << c.name;
  }
  qln::SetLogPathForTesting(nullptr);
  EXPECT_EQ(FileContents(logPath).find("hunter2"), std::string::npos) << "the password never reaches the log";
}

TEST_F(LogonTest, StoredValuesFollowTheArguments) {
  ASSERT_EQ(Logon("JOE", "ACM", "pw", 0, "X"), 1) << "no settings file and no application files: every logon passes";
  // Null and empty arguments leave the codes stored by the previous logon, so the values read back
  // are still JOE, ACM and X.
  EXPECT_EQ(Logon(nullptr, "", nullptr, 0, nullptr), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(RMGetEnvMode(env_, RM_ENV_USER_CODE)), "JOE");
  EXPECT_STREQ(reinterpret_cast<const char*>(RMGetEnvMode(env_, RM_ENV_COMPANY_CODE)), "ACM");
  EXPECT_STREQ(reinterpret_cast<const char*>(RMGetEnvMode(env_, RM_ENV_LOGON_STRING4)), "X");
  const std::string tooLong(65, 'u');  // the field holds 64
  // The 65-character user is rejected with RMK_E_LENGTH before anything is stored, so the company
  // stays ACM rather than NEW.
  EXPECT_EQ(Logon(tooLong.c_str(), "NEW", "pw"), 0);
  EXPECT_EQ(status_, RMK_E_LENGTH);
  EXPECT_STREQ(reinterpret_cast<const char*>(RMGetEnvMode(env_, RM_ENV_COMPANY_CODE)), "ACM") << "nothing stored";
  // RM_LOGON_AT_SERVER needs a connection that this environment lacks, so the logon fails with
  // RMK_E_NETWORK.
  EXPECT_EQ(Logon("JOE", "ACM", "pw", RM_LOGON_AT_SERVER), 0) << "not connected";
  EXPECT_EQ(status_, RMK_E_NETWORK);
  EXPECT_EQ(RMLogon(nullptr, "JOE", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &status_, nullptr), 0);
  EXPECT_EQ(status_, RMK_E_MISSING_INFO);
}

// The application's control and security files under the data path.
class ApplicationSecurityTest : public LogonTest {
 protected:
  void MakeFile(const char* name, const std::vector<std::string>& records) {
    ASSERT_EQ(qln::testing::MakeApplicationFile(dir_.path(), name, records), "");
  }
  void MakeStandardFiles() { ASSERT_EQ(qln::testing::MakeStandardApplicationFiles(dir_.path()), ""); }
};

// What the signon handler of a test does: the answers it gives in turn (company, user, password; a
// null company cancels), and what it saw.
struct SignonScript {
  std::vector<std::vector<const char*>> answers;
  size_t next = 0;
  std::vector<std::string> seenRefusals;
  std::vector<std::string> seenCompanies;
  std::vector<std::string> seenUsers;
};
// The handler is a plain function pointer with no context argument, so its script lives in this
// global, which each case sets before logging on.
SignonScript* g_script = nullptr;

// Records what the dialog was shown, with an absent refusal as an empty string, then answers from
// the script: once the answers run out it accepts the codes already in signon, a null company
// cancels with 0, and otherwise the three codes are copied in, cut to their fixed field sizes.
int32_t ScriptedSignon(const char* caption, RM_SIGNON* signon) {
  EXPECT_STREQ(caption, "VEL 90 and VEL 200 Database Signon");
  g_script->seenRefusals.push_back(signon->refusal != nullptr ? signon->refusal : "");
  g_script->seenCompanies.assign(signon->companies, signon->companies + signon->companyCount);
  g_script->seenUsers.assign(signon->users, signon->users + signon->userCount);
  if (g_script->next >= g_script->answers.size()) return 1;  // OK with the codes as they stand
  const std::vector<const char*>& answer = g_script->answers[g_script->next++];
  if (answer[0] == nullptr) return 0;
  std::snprintf(signon->company, sizeof signon->company, "%s", answer[0]);
  std::snprintf(signon->user, sizeof signon->user, "%s", answer[1]);
  std::snprintf(signon->password, sizeof signon->password, "%s", answer[2]);
  return 1;
}

TEST_F(ApplicationSecurityTest, CodesAreCheckedAgainstTheControlAndSecurityFiles) {
  MakeStandardFiles();
  struct Case {
    const char* user;
    const char* company;
    const char* password;
    int32_t result;
  };
  const Case cases[] = {
      {"JOE", "ACM", "SECRET", 1},
      {"joe", "acm", "secret", 1},         // codes upper-cased, passwords compared without case
      {"ab", "NOR", "AB", 1},              // looked up as "UAB "
      {"JOE|ACM|X4", "", "SECRET", 1},     // the user code carries the company and the fourth string
      {"JOE", "ACM", "WRONG", 0},
      {"JOE", "ZZZ", "SECRET", 0},         // no such company
      {"JOE", "ACME", "SECRET", 0},        // longer than a company code
      {"BOB", "ACM", "", 0},               // users exist, BOB is not one
      {"x", "ACM", "", 0},                 // a record without the type byte is no user
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Logon(c.user, c.company, c.password, RM_LOGON_NO_DIALOG), c.result) << c.user << "/" << c.company;
    // Failures report RM_LOGON_STATUS_NO_DIALOG because RM_LOGON_NO_DIALOG forbids asking for
    // other codes.
    EXPECT_EQ(status_, c.result == 1 ? 0 : RM_LOGON_STATUS_NO_DIALOG) << c.user << "/" << c.company;
  }
  // A bar-joined user code is split before storing, so the stored values are JOE, ACM and X4
  // rather than the joined text.
  EXPECT_EQ(Logon("JOE|ACM|X4", "", "SECRET", RM_LOGON_NO_DIALOG), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(RMGetEnvMode(env_, RM_ENV_USER_CODE)), "JOE");
  EXPECT_STREQ(reinterpret_cast<const char*>(RMGetEnvMode(env_, RM_ENV_COMPANY_CODE)), "ACM");
  EXPECT_STREQ(reinterpret_cast<const char*>(RMGetEnvMode(env_, RM_ENV_LOGON_STRING4)), "X4");
}

TEST_F(ApplicationSecurityTest, WithoutUserRecordsAnyUserPasses) {
  // The security file's only record is of type 'a', so there are no user records and any user with
  // any password passes, while the company must still appear in the control file.
  MakeFile("sy0ctl.qcx", {"cACM|Acme"});
  MakeFile("sy0sec.qcx", {"aNOT|a user"});
  EXPECT_EQ(Logon("ANY", "ACM", "whatever", RM_LOGON_NO_DIALOG), 1);
  EXPECT_EQ(Logon("ANY", "NOR", "whatever", RM_LOGON_NO_DIALOG), 0) << "the company still counts";
}

TEST_F(ApplicationSecurityTest, TheSignonDialogAsksUntilTheCodesAreValidOrCancelled) {
  MakeStandardFiles();
  struct Case {
    const char* name;
    std::vector<std::vector<const char*>> answers;
    int32_t result;
    std::vector<std::string> refusals;
  };
  // In each case checked below, the first refusal shown is empty although the initial codes were
  // wrong, and later ones give the reason the previous answer failed; with no answers, the handler
  // keeps accepting the rejected codes until the dialog stops after RM_SIGNON_MOST_ANSWERS rounds.
  const Case cases[] = {
      {"valid at once", {{"NOR", "JOE", "secret"}}, 1, {""}},
      {"bad company, then bad password, then valid",
       {{"XYZ", "JOE", "secret"}, {"ACM", "JOE", "nope"}, {"ACM", "JOE", "secret"}},
       1,
       {"", "An invalid company code has been specified.", "Invalid User code and/or password"}},
      {"cancelled", {{nullptr}}, 0, {""}},
      {"invalid answers until the dialog gives up", {}, 0, {}},
  };
  RMSetSignonHandler(&ScriptedSignon);
  for (const Case& c : cases) {
    SignonScript script;
    script.answers = c.answers;
    g_script = &script;
    EXPECT_EQ(Logon("JOE", "ACM", "WRONG"), c.result) << c.name;
    EXPECT_EQ(status_, c.result == 1 ? 0 : RM_LOGON_STATUS_REFUSED) << c.name;
    if (!c.refusals.empty()) {
      EXPECT_EQ(script.seenRefusals, c.refusals) << c.name;
    } else {
      EXPECT_EQ(script.seenRefusals.size(), static_cast<size_t>(RM_SIGNON_MOST_ANSWERS)) << c.name;
    }
    // The dialog lists the companies and users read from the standard files, and the user "AB "
    // keeps its trailing blank.
    EXPECT_EQ(script.seenCompanies, (std::vector<std::string>{"ACM", "NOR"})) << c.name;
    EXPECT_EQ(script.seenUsers, (std::vector<std::string>{"AB ", "JOE"})) << c.name;
    if (c.result == 0) {
      EXPECT_STREQ(reinterpret_cast<const char*>(RMGetEnvMode(env_, RM_ENV_USER_CODE)), "") << "cleared: " << c.name;
    }
  }
  // The handler is global, so it is removed and g_script cleared before the final logon so that
  // later tests are not affected.
  RMSetSignonHandler(nullptr);
  g_script = nullptr;
  EXPECT_EQ(Logon("JOE", "ACM", "WRONG"), 0) << "without a handler the logon declines as for a forbidden dialog";
  EXPECT_EQ(status_, RM_LOGON_STATUS_NO_DIALOG);
}

}  // namespace
