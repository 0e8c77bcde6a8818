// The signon dialog of Windows, made from the library's dialog resource DLGVEL90 (win32_resources.rc):
// company and user drop-down boxes filled with the application's codes, a hidden password box, OK and
// Cancel. OK checks the answers while the dialog stays up; a refusal is shown in a message box owned by
// the dialog and the focus returns to the box at fault.
#include "platform/platform.h"

#include "platform/win32_headers.h"
#include "qlnio.h"

namespace qln::platform {

namespace {

// The dialog's resource name, control numbers and string numbers, as win32_resources.rc declares them.
constexpr const char kSignonDialogResource[] = "DLGVEL90";
constexpr int kCompanyBox = 200;
constexpr int kUserBox = 201;
constexpr int kPasswordBox = 202;
constexpr UINT kInvalidUserString = 6004;
constexpr UINT kInvalidCompanyString = 6005;
constexpr UINT kFailureCaptionString = 6006;
constexpr int kCodeCharacters = 3;
constexpr int kPasswordCharacters = 9;

struct DialogState {
  RM_SIGNON* signon;
  const SignonDialogTexts* texts;
  SignonChecker check;
  void* context;
  HINSTANCE module;
};

HINSTANCE LibraryModule() { return static_cast<HINSTANCE>(const_cast<void*>(CurrentModuleInstance())); }

// True when the process's window station can show windows (false in a service's).
bool DesktopIsVisible() {
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!::GetUserObjectInformationA(::GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void FillBox(HWND dialog, int box, const char* const* codes, int32_t count, const char* current, int limit) {
  for (int32_t i = 0; i < count; ++i) ::SendDlgItemMessageA(dialog, box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(codes[i]));
  ::SendDlgItemMessageA(dialog, box, CB_LIMITTEXT, static_cast<WPARAM>(limit), 0);
  ::SetDlgItemTextA(dialog, box, current);
}

void StartDialog(HWND dialog, const DialogState& state) {
  const RM_SIGNON& signon = *state.signon;
  FillBox(dialog, kCompanyBox, signon.companies, signon.companyCount, signon.company, kCodeCharacters);
  FillBox(dialog, kUserBox, signon.users, signon.userCount, signon.user, kCodeCharacters);
  ::SendDlgItemMessageA(dialog, kPasswordBox, EM_LIMITTEXT, kPasswordCharacters, 0);
  if (signon.userCount == 0) {
    ::EnableWindow(::GetDlgItem(dialog, kUserBox), FALSE);
    ::EnableWindow(::GetDlgItem(dialog, kPasswordBox), FALSE);
  }
}

// A resource string, or the fallback text when the module has no such string.
void ResourceText(const DialogState& state, UINT id, const char* fallback, char* text, int capacity) {
  if (::LoadStringA(state.module, id, text, capacity) > 0) return;
  lstrcpynA(text, fallback, capacity);
}

void ShowRefusal(HWND dialog, const DialogState& state, UINT textId, const char* fallback, int faultyBox) {
  char text[256];
  char caption[128];
  ResourceText(state, textId, fallback, text, sizeof text);
  ResourceText(state, kFailureCaptionString, state.texts->failureCaption, caption, sizeof caption);
  ::MessageBoxA(dialog, text, caption, MB_OK | MB_ICONEXCLAMATION);
  ::SetFocus(::GetDlgItem(dialog, faultyBox));
}

// OK: takes the three answers and ends the dialog when they are valid.
void AnswerOk(HWND dialog, const DialogState& state) {
  RM_SIGNON& signon = *state.signon;
  ::GetDlgItemTextA(dialog, kCompanyBox, signon.company, sizeof signon.company);
  ::GetDlgItemTextA(dialog, kUserBox, signon.user, sizeof signon.user);
  ::GetDlgItemTextA(dialog, kPasswordBox, signon.password, sizeof signon.password);
  switch (state.check(state.context, signon)) {
    case SignonCheck::Valid:
      ::EndDialog(dialog, IDOK);
      return;
    case SignonCheck::InvalidCompany:
      ShowRefusal(dialog, state, kInvalidCompanyString, state.texts->invalidCompany, kCompanyBox);
      return;
    case SignonCheck::InvalidUser:
      ShowRefusal(dialog, state, kInvalidUserString, state.texts->invalidUser, kUserBox);
      return;
  }
}

INT_PTR CALLBACK SignonDialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    ::SetWindowLongPtrA(dialog, DWLP_USER, lParam);
    StartDialog(dialog, *reinterpret_cast<const DialogState*>(lParam));
    return TRUE;
  }
  const auto* state = reinterpret_cast<const DialogState*>(::GetWindowLongPtrA(dialog, DWLP_USER));
  if (message != WM_COMMAND || state == nullptr) return FALSE;
  switch (LOWORD(wParam)) {
    case IDOK:
      AnswerOk(dialog, *state);
      return TRUE;
    case IDCANCEL:
      ::EndDialog(dialog, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

SystemDialogOutcome ShowSystemSignonDialog(RM_SIGNON* signon, const SignonDialogTexts& texts,
                                           SignonChecker check, void* context) {
  if (!DesktopIsVisible()) return SystemDialogOutcome::Unavailable;
  DialogState state{signon, &texts, check, context, LibraryModule()};
  // Without a display (or without the resource) the dialog cannot be created and -1 comes back.
  const INT_PTR result = ::DialogBoxParamA(state.module, kSignonDialogResource, nullptr, &SignonDialogProcedure,
                                           reinterpret_cast<LPARAM>(&state));
  if (result == -1 || result == 0) return SystemDialogOutcome::Unavailable;
  return result == IDOK ? SystemDialogOutcome::Accepted : SystemDialogOutcome::Cancelled;
}

}  // namespace qln::platform
