// The signon dialog of a local logon: the codes of the application's files are offered, the answer is
// validated, and a refused answer (an invalid company, or an invalid user or password) is shown and
// asked again. The dialog is the handler a host installs (RMSetSignonHandler), or else the system's own
// dialog where the system has one and the process can show it.
#pragma once

#include "core/records.h"

namespace qln::security {

constexpr const char kSignonCaption[] = "VEL 90 and VEL 200 Database Signon";
constexpr const char kInvalidUserText[] = "Invalid User code and/or password";             // string 6004
constexpr const char kInvalidCompanyText[] = "An invalid company code has been specified.";  // string 6005
constexpr const char kSignonFailureCaption[] = "Signon security failure";                   // string 6006

enum class SignonOutcome {
  Valid,      // valid codes, stored in the environment
  Cancelled,  // Cancel, or RM_SIGNON_MOST_ANSWERS refused answers: the user and company codes are cleared
  NoDialog,   // neither a handler nor a system dialog could be shown: the environment is unchanged
};
SignonOutcome RunSignonDialog(Environment* env);

}  // namespace qln::security
