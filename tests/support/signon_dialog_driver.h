// The library DLL's own signon dialog (Windows), answered from a second thread as a user would: the
// DLL beside the test program is loaded, a fresh environment of it logs on, and each answer is typed
// into the dialog's boxes and confirmed; a refusal's message box is read and closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qln::testing {

struct DialogAnswer {
  const char* company;  // null: Cancel
  const char* user;
  const char* password;
};

struct DialogLogon {
  std::string failure;          // "" when every step could be taken
  int32_t result = -1;          // what RMLogon returned
  int32_t status = -1;
  std::string userCode;         // the environment's user code afterwards
  std::vector<std::string> companies;  // the company box's list when the dialog first showed
  std::vector<std::string> users;
  bool userBoxEnabled = false;
  std::vector<std::string> refusals;  // "<caption>: <text>" of each message box
  std::vector<int> focusAfterRefusal;  // the control holding the focus after each refusal
  int dialogsSeen = 0;
};

// Logs on through QLNIO.DLL with the codes given and `flags`, answering the dialog with `answers` in
// turn. Only on Windows with a display; elsewhere `failure` says so.
DialogLogon LogonAnsweringSignonDialog(const std::string& dataPath, const char* user, const char* company,
                                       const char* password, int32_t flags, const std::vector<DialogAnswer>& answers);

}  // namespace qln::testing
