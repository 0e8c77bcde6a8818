/*
 * Routes user messages and the signon dialog to hooks a host installs, each held in an atomic that
 * the Install functions swap. Without a message hook the text goes to the library log as "caption:
 * text"; without a signon hook the dialog is Cancelled.
 */
#include "diag/ui_hooks.h"

#include <atomic>

#include "diag/log.h"

namespace qln {

namespace {

// Atomic, so a hook can be installed while another thread is showing a message.
std::atomic<MessageHook> g_messageHook{nullptr};
std::atomic<SignonHook> g_signonHook{nullptr};

}  // namespace

MessageHook InstallMessageHook(MessageHook hook) { return g_messageHook.exchange(hook); }

SignonHook InstallSignonHook(SignonHook hook) { return g_signonHook.exchange(hook); }

bool SignonHookInstalled() { return g_signonHook.load() != nullptr; }

void ShowMessage(const char* text, const char* caption) {
  if (const MessageHook hook = g_messageHook.load()) {
    hook(text, caption);
    return;
  }
  Log("%s: %s", caption != nullptr ? caption : "", text != nullptr ? text : "");
}

SignonAnswer ShowSignonDialog(const char* caption, RM_SIGNON* signon) {
  // Any nonzero return from the hook counts as OK, not only 1.
  if (const SignonHook hook = g_signonHook.load()) return hook(caption, signon) != 0 ? SignonAnswer::Accepted : SignonAnswer::Cancelled;
  return SignonAnswer::Cancelled;
}

}  // namespace qln
