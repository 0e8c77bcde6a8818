/*
 * Drives the library's own signon dialog from a helper thread while the calling thread is blocked
 * inside the logon call. LogonAnsweringSignonDialog loads QLNIO.DLL, resolves four entry points
 * and starts AnswerDialog. AnswerDialog polls for the dialog by caption, records its lists, then
 * types and confirms each answer, reading and dismissing any refusal box before the next one. The
 * driver fills its fields of the shared DialogLogon while the logon call fills result and status.
 * The join comes before the user code is read. On other systems the entry point only reports that
 * the dialog is Windows-only.
 */
#include "support/signon_dialog_driver.h"

#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <thread>

#include "qlnio.h"

namespace qln::testing {

namespace {

// FindWindowA matches a caption whole, so both strings must equal the windows' titles exactly.
constexpr const char kDialogCaption[] = "VEL 90 and VEL 200 Database Signon";
constexpr const char kRefusalCaption[] = "Signon security failure";
// Control ids of the dialog's three boxes, as GetDlgItem and SetDlgItemTextA address them.
constexpr int kCompanyBox = 200;
constexpr int kUserBox = 201;
constexpr int kPasswordBox = 202;
constexpr int kMessageBoxText = 0xFFFF;  // the static control of a message box's text

// Waits up to `seconds` for a top-level dialog window with this caption.
HWND WaitForWindow(const char* caption, int seconds) {
  // Polls every 50 ms, so `seconds` * 20 tries give the stated wait; for example, 30 seconds is
  // 600 polls.
  for (int i = 0; i < seconds * 20; ++i) {
    if (HWND window = ::FindWindowA("#32770", caption)) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// True as soon as the handle no longer names a window, false when it still does after `seconds`;
// used both for the refusal box and for the dialog itself.
bool WaitUntilGone(HWND window, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (!::IsWindow(window)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Reads each entry by index through CB_GETLBTEXT into a zeroed buffer; a box with no entries, or a
// negative count, gives an empty list.
std::vector<std::string> ComboItems(HWND dialog, int box) {
  std::vector<std::string> items;
  const LRESULT count = ::SendDlgItemMessageA(dialog, box, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    char item[64] = {};
    ::SendDlgItemMessageA(dialog, box, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
    items.emplace_back(item);
  }
  return items;
}

// The dialog control holding the focus (the edit box inside a drop-down combo box counts as the box).
int FocusedControl(HWND dialog) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  // The focus belongs to the dialog's thread, not this one, so it is asked of that thread's GUI
  // state; -1 when that fails or nothing has the focus.
  if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(dialog, nullptr), &info) || info.hwndFocus == nullptr) return -1;
  HWND control = info.hwndFocus;
  // A control whose parent is not the dialog (the edit inside a combo box) is lifted one level, so
  // its box's id is returned.
  if (::GetParent(control) != dialog) control = ::GetParent(control);
  return ::GetDlgCtrlID(control);
}

// Types the answers into the dialog, one per showing of OK; records what it sees.
void AnswerDialog(const std::vector<DialogAnswer>& answers, DialogLogon* logon) {
  // The dialog appears only once the logon call on the other thread reaches it, so the wait is
  // generous.
  HWND dialog = WaitForWindow(kDialogCaption, 30);
  if (dialog == nullptr) {
    logon->failure = "the dialog did not show";
    return;
  }
  // The lists and the user box's state are taken here, before any answer changes the boxes.
  logon->dialogsSeen = 1;
  logon->companies = ComboItems(dialog, kCompanyBox);
  logon->users = ComboItems(dialog, kUserBox);
  logon->userBoxEnabled = ::IsWindowEnabled(::GetDlgItem(dialog, kUserBox)) != FALSE;
  for (const DialogAnswer& answer : answers) {
    // A null company cancels the dialog and ends the answers; any later entries are not used.
    if (answer.company == nullptr) {
      ::PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
      break;
    }
    ::SetDlgItemTextA(dialog, kCompanyBox, answer.company);
    ::SetDlgItemTextA(dialog, kUserBox, answer.user);
    ::SetDlgItemTextA(dialog, kPasswordBox, answer.password);
    ::PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    // Either the dialog ends or a refusal shows.
    for (int i = 0; i < 600 && ::IsWindow(dialog); ++i) {
      // At 50 ms a poll, the loop gives each answer up to 30 s to close the dialog or raise the
      // refusal box.
      if (HWND box = ::FindWindowA("#32770", kRefusalCaption)) {
        char text[256] = {};
        ::GetDlgItemTextA(box, kMessageBoxText, text, sizeof text);
        // The text is read from the message box's static control before the box is confirmed, and
        // it is stored in the "<caption>: <text>" form.
        logon->refusals.push_back(std::string(kRefusalCaption) + ": " + text);
        ::PostMessageA(box, WM_COMMAND, IDOK, 0);
        // The focus is read only after the box is gone, so it shows where the dialog put it back.
        WaitUntilGone(box, 10);
        logon->focusAfterRefusal.push_back(FocusedControl(dialog));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Once the answers run out, the dialog must close within 10 s; otherwise it is cancelled, so the
  // logon call is not left waiting on it.
  if (!WaitUntilGone(dialog, 10)) {
    logon->failure = "the dialog stayed up after the last answer";
    ::PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
  }
}

// An entry point of the DLL (through a data pointer: function pointer types do not convert directly).
template <typename Function>
Function Entry(HMODULE dll, const char* name) {
  // A name the DLL lacks gives a null pointer.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
}

}  // namespace

DialogLogon LogonAnsweringSignonDialog(const std::string& dataPath, const char* user, const char* company,
                                       const char* password, int32_t flags, const std::vector<DialogAnswer>& answers) {
  DialogLogon logon;
  // Loaded by name, so Windows' normal DLL search decides which file is used.
  HMODULE dll = ::LoadLibraryA("QLNIO.DLL");
  if (dll == nullptr) {
    logon.failure = "QLNIO.DLL cannot be loaded";
    return logon;
  }
  const auto allocEnv = Entry<decltype(&RMK_AllocEnv)>(dll, "RMK_AllocEnv");
  const auto freeEnv = Entry<decltype(&RMK_DeAllocEnv)>(dll, "RMK_DeAllocEnv");
  const auto logonCall = Entry<decltype(&RMLogon)>(dll, "RMLogon");
  const auto envMode = Entry<decltype(&RMGetEnvMode)>(dll, "RMGetEnvMode");
  // The environment comes from the loaded DLL and is freed through it, after the user code has
  // been read.
  Environment* env = allocEnv();
  std::thread driver;
  // `answers` and `logon` go to the thread by reference and by pointer; both outlive it, because
  // it is joined before this function returns.
  if (!answers.empty()) driver = std::thread(AnswerDialog, std::cref(answers), &logon);
  char message[256] = {};
  // Blocks while the dialog is up; `flags` is passed by address, so the call may change it.
  logon.result = logonCall(env, user, company, password, "", &flags, dataPath.c_str(), nullptr, nullptr,
                           &logon.status, message);
  // The join makes every write the driver made to `logon` complete before the fields are read or
  // returned.
  if (driver.joinable()) driver.join();
  // The env-mode value is read as a C string and copied into the std::string before freeEnv runs.
  logon.userCode = reinterpret_cast<const char*>(envMode(env, RM_ENV_USER_CODE));
  freeEnv(env);
  ::FreeLibrary(dll);
  return logon;
}

}  // namespace qln::testing

#else

namespace qln::testing {

// The same signature on other systems keeps the tests compiling; only `failure` is set, and every
// other field keeps its default.
DialogLogon LogonAnsweringSignonDialog(const std::string&, const char*, const char*, const char*, int32_t,
                                       const std::vector<DialogAnswer>&) {
  DialogLogon logon;
  logon.failure = "the library's own signon dialog exists only on Windows";
  return logon;
}

}  // namespace qln::testing

#endif
