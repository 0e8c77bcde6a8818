// The library's user interface as hook points: a message for the user and the signon dialog. A host
// (or a test) installs its own functions; without them a message goes to the library log and the
// dialog is declined, so the library never waits on a window, headless or not. A system's own dialogs,
// for a process that asks for them, come in the same way: as installed hooks.
#pragma once

#include <string>

#include "qlnio.h"

namespace qln {

using MessageHook = void (*)(const char* text, const char* caption);

// The signon dialog's hook is the handler a host installs with RMSetSignonHandler: it edits the codes
// in the RM_SIGNON and returns 1 for OK, 0 for Cancel.
using SignonHook = RMSignonHandler;
enum class SignonAnswer { Accepted, Cancelled };

// Install a hook and give back the one installed before (null: the default). Null restores the default.
MessageHook InstallMessageHook(MessageHook hook);
SignonHook InstallSignonHook(SignonHook hook);

// True when a host installed a signon hook (without one there is no dialog to show).
bool SignonHookInstalled();

void ShowMessage(const char* text, const char* caption);
SignonAnswer ShowSignonDialog(const char* caption, RM_SIGNON* signon);

}  // namespace qln
