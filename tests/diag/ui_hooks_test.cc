#include "diag/ui_hooks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "diag/log.h"
#include "support/system.h"

namespace {

using qln::SignonAnswer;
using qln::SignonFields;

std::string g_text;
std::string g_caption;
SignonFields g_fieldsSeen;

void RecordMessage(const char* text, const char* caption) {
  g_text = text;
  g_caption = caption;
}

SignonAnswer AcceptAsSupervisor(const char* caption, SignonFields* fields) {
  g_caption = caption;
  g_fieldsSeen = *fields;
  fields->user = "SUPER";
  fields->password = "SECRET";
  return SignonAnswer::Accepted;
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
  qln::SetLogPathForTesting(nullptr);
  std::ifstream in(log, std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(contents.find("Write error: Disk full\r\n"), std::string::npos) << contents;
}

TEST(UiHooks, AnInstalledSignonHookAnswersTheDialog) {
  SignonFields fields{"NORTH", "", ""};
  EXPECT_EQ(qln::InstallSignonHook(&AcceptAsSupervisor), nullptr);
  EXPECT_EQ(qln::ShowSignonDialog("Signon", &fields), SignonAnswer::Accepted);
  EXPECT_EQ(qln::InstallSignonHook(nullptr), &AcceptAsSupervisor);
  EXPECT_EQ(g_caption, "Signon");
  EXPECT_EQ(g_fieldsSeen.company, "NORTH");
  EXPECT_EQ(fields.user, "SUPER");
  EXPECT_EQ(fields.password, "SECRET");
}

TEST(UiHooks, TheDefaultSignonIsCancelledAndLeavesTheFields) {
  SignonFields fields{"NORTH", "USER", ""};
  EXPECT_EQ(qln::ShowSignonDialog("Signon", &fields), SignonAnswer::Cancelled);
  EXPECT_EQ(fields.user, "USER");
  EXPECT_EQ(fields.password, "");
}

}  // namespace
