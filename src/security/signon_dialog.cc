/*
 * Shows the signon dialog of a local logon and validates its answers against the application's
 * security. RunSignonDialog offers the known company and user codes, pre-filled with the
 * environment's current ones. It uses the host's handler when one is installed, otherwise the
 * system dialog. Each answer is copied into the environment by CheckAnswer, company first and then
 * user and password, so the environment holds the last answer tried. The password in the dialog
 * record is wiped afterwards, and a cancel clears the stored user and company codes.
 */
#include "security/signon_dialog.h"

#include <cstring>
#include <string>
#include <vector>

#include "diag/ui_hooks.h"
#include "platform/platform.h"
#include "security/application_security.h"

namespace qln::security {

namespace {

// Copies a text into a field, cut to the field's capacity and NUL-terminated.
template <size_t N>
void CopyInto(char (&field)[N], const char* text) {
  // Example: with N = 4, "ABCDE" becomes "ABC" followed by a NUL. Every byte after the copied text
  // is zeroed.
  const size_t length = strnlen(text, N - 1);
  std::memcpy(field, text, length);
  std::memset(field + length, 0, N - length);
}

// The pointers borrow from the strings in `texts`, so that vector must outlive every use of the
// result.
std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  return pointers;
}

// Takes the dialog's company code into the environment; false (and the refusal) when it is invalid.
bool TakeCompany(Environment* env, const RM_SIGNON& signon) {
  // The company is stored before it is validated, so a refused company still replaces the
  // environment's code until the next answer or a cancel.
  CopyInto(env->companyCode, signon.company);
  return CompanyIsValid(env);
}

bool TakeUser(Environment* env, const RM_SIGNON& signon) {
  CopyInto(env->userCode, signon.user);
  CopyInto(env->password, signon.password);
  return UserIsValid(env);
}

// Stored in the record so the handler can show the refusal on its next showing, and also shown at
// once in a message box.
void Refuse(RM_SIGNON* signon, const char* text) {
  signon->refusal = text;
  signon->refusalCaption = kSignonFailureCaption;
  ShowMessage(text, kSignonFailureCaption);
}

platform::SignonCheck CheckAnswer(void* context, const RM_SIGNON& answer) {
  auto* env = static_cast<Environment*>(context);
  // The user and password are taken only after the company passes, so an invalid company leaves
  // the previous user and password in place.
  if (!TakeCompany(env, answer)) return platform::SignonCheck::InvalidCompany;
  if (!TakeUser(env, answer)) return platform::SignonCheck::InvalidUser;
  return platform::SignonCheck::Valid;
}

// The host's handler, asked again after each refused answer (the refusal is shown between answers).
SignonOutcome AskHandler(Environment* env, RM_SIGNON* signon) {
  // A handler that is refused RM_SIGNON_MOST_ANSWERS times in a row counts as a cancel, the same
  // as the user pressing Cancel.
  for (int32_t answer = 0; answer < RM_SIGNON_MOST_ANSWERS; ++answer) {
    if (ShowSignonDialog(kSignonCaption, signon) != SignonAnswer::Accepted) return SignonOutcome::Cancelled;
    switch (CheckAnswer(env, *signon)) {
      case platform::SignonCheck::Valid:
        return SignonOutcome::Valid;
      case platform::SignonCheck::InvalidCompany:
        Refuse(signon, kInvalidCompanyText);
        break;
      case platform::SignonCheck::InvalidUser:
        Refuse(signon, kInvalidUserText);
        break;
    }
  }
  return SignonOutcome::Cancelled;
}

// The system's dialog checks each answer itself while it stays up.
SignonOutcome AskSystemDialog(Environment* env, RM_SIGNON* signon) {
  const platform::SignonDialogTexts texts{kInvalidCompanyText, kInvalidUserText, kSignonFailureCaption};
  switch (platform::ShowSystemSignonDialog(signon, texts, &CheckAnswer, env)) {
    case platform::SystemDialogOutcome::Accepted:
      return SignonOutcome::Valid;
    case platform::SystemDialogOutcome::Cancelled:
      return SignonOutcome::Cancelled;
    // Unavailable falls through to NoDialog, which lets the logon code treat the case as "no
    // dialog could be shown".
    case platform::SystemDialogOutcome::Unavailable:
      break;
  }
  return SignonOutcome::NoDialog;
}

}  // namespace

SignonOutcome RunSignonDialog(Environment* env) {
  const std::vector<std::string> companies = CompanyCodes(env);
  const std::vector<std::string> users = UserCodes(env);
  const std::vector<const char*> companyList = Pointers(companies);
  const std::vector<const char*> userList = Pointers(users);
  RM_SIGNON signon{};
  CopyInto(signon.company, env->companyCode);
  CopyInto(signon.user, env->userCode);
  signon.companies = companyList.data();
  signon.companyCount = static_cast<int32_t>(companyList.size());
  signon.users = userList.data();
  signon.userCount = static_cast<int32_t>(userList.size());
  const SignonOutcome outcome = SignonHookInstalled() ? AskHandler(env, &signon) : AskSystemDialog(env, &signon);
  // The typed password sits in the dialog record; it is wiped whatever the outcome, while the
  // environment keeps its own copy.
  platform::ClearSecret(signon.password, sizeof signon.password);
  if (outcome == SignonOutcome::Cancelled) {
    env->userCode[0] = '\0';
    env->companyCode[0] = '\0';
  }
  return outcome;
}

}  // namespace qln::security
