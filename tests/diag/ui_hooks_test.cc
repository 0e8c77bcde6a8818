/*
 * Tests the message and signon hooks. Installing a hook returns the one it replaces, or null when
 * there was none, and installing null returns the current hook and puts the default back for later
 * tests. Without a hook, a message goes to the library log as "caption: text", and the signon
 * dialog answers Cancelled without changing any field.
 */
#include "diag/ui_hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "diag/log.h"
#include "support/system.h"

namespace {

using qln::SignonAnswer;

// The hooks are plain function pointers with no context argument, so they record what they receive
// in these globals for the tests to check.
std::string g_text;
std::string g_caption;
std::string g_companySeen;

void RecordMessage(const char* text, const char* caption) {
  g_text = text;
  g_caption = caption;
}

int32_t AcceptAsSupervisor(const char* caption, RM_SIGNON* signon) {
  g_caption = caption;
  g_companySeen = signon->company;
  // Writing with snprintf bounded by sizeof keeps each string terminated inside the fixed arrays
  // of RM_SIGNON.
  std::snprintf(signon->user, sizeof signon->user, "%s", "SUP");
  std::snprintf(signon->password, sizeof signon->password, "%s", "SECRET");
  // The test expects a return of 1 to come back as SignonAnswer::Accepted.
  return 1;
}

TEST(UiHooks, AnInstalledMessageHookReceivesTheText) {
  g_text.clear();
  g_caption.clear();
  EXPECT_EQ(qln::InstallMessageHook(&RecordMessage), nullptr);
  qln::ShowMessage("Disk full", "Write error");
  EXPECT_EQ(qln::InstallMessageHook(nullptr), &RecordMessage);
  EXPECT_EQ(g_text, "Disk full");
  EXPECT_EQ(g_caption, "Write error");
}

TEST(UiHooks, TheDefaultMessageGoesToTheLibraryLog) {
  qln::testing::TempDir dir;
  const std::string log = dir.path() + "/" + qln::kLogFileName;
  qln::SetLogPathForTesting(log.c_str());
  qln::ShowMessage("Disk full", "Write error");
  // The path is reset before reading, so the log no longer points into the directory that TempDir
  // removes.
  qln::SetLogPathForTesting(nullptr);
  std::ifstream in(log, std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(contents.find("Write error: Disk full\r\n"), std::string::npos) << contents;
}

TEST(UiHooks, AnInstalledSignonHookAnswersTheDialog) {
  RM_SIGNON signon{};
  std::snprintf(signon.company, sizeof signon.company, "%s", "NOR");
  EXPECT_EQ(qln::InstallSignonHook(&AcceptAsSupervisor), nullptr);
  EXPECT_EQ(qln::ShowSignonDialog("Signon", &signon), SignonAnswer::Accepted);
  EXPECT_EQ(qln::InstallSignonHook(nullptr), &AcceptAsSupervisor);
  EXPECT_EQ(g_caption, "Signon");
  EXPECT_EQ(g_companySeen, "NOR");
  EXPECT_STREQ(signon.user, "SUP");
  EXPECT_STREQ(signon.password, "SECRET");
}

TEST(UiHooks, TheDefaultSignonIsCancelledAndLeavesTheFields) {
  RM_SIGNON signon{};
  std::snprintf(signon.user, sizeof signon.user, "%s", "USR");
  EXPECT_EQ(qln::ShowSignonDialog("Signon", &signon), SignonAnswer::Cancelled);
  EXPECT_STREQ(signon.user, "USR");
  // The password was zero-initialised and is still empty, so the default left both fields alone.
  EXPECT_STREQ(signon.password, "");
}

}  // namespace
