// The texts the view driver derives from a name and the environment's settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "views/view_name.h"
#include "views/view_runtime.h"

namespace {

using qln::views::ParseViewName;
using Texts = std::vector<std::string>;

TEST(ViewName, SplitsTheViewCompanyAndUserWithTheEnvironmentsCodesForEmptyParts) {
  struct Case {
    std::string name;
    std::string view;
    bool hasCompany;
    std::string company;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"x@ORDERS", "ORDERS", false, "", ""},
      {"dir\\x\\@ORDERS", "ORDERS", false, "", ""},
      {"@ORDERS@CO/USR", "ORDERS", true, "CO", "USR"},
      {"@ORDERS@CO", "ORDERS", true, "CO", "DEFUSER"},
      {"@ORDERS@", "ORDERS", true, "DEFCO", "DEFUSER"},
      {"@ORDERS@/USR", "ORDERS", true, "DEFCO", "USR"},
      {"@ORDERS@CO\\USR", "ORDERS", true, "CO", "USR"},
      {"@ORDERS@C\\O/U\\SR", "ORDERS", true, "C\\O", "U\\SR"},
      {"@ORDERS@CO/U@X", "ORDERS", true, "CO", "U@X"},
      {"@@CO", "", true, "CO", "DEFUSER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two arguments are the environment's company and user codes, which fill in whichever
    // part is left empty after the second '@'.
    const qln::views::ViewName parsed = ParseViewName(c.name, "DEFCO", "DEFUSER");
    // Everything before the first '@' is dropped, including directories joined by backslashes.
    // Later '@' signs stay in the user part, as "U@X" shows.
    EXPECT_EQ(parsed.view, c.view);
    EXPECT_EQ(parsed.hasCompany, c.hasCompany);
    // A name without a second '@' leaves company and user empty rather than taking the defaults.
    // When both '/' and '\\' appear, the split falls at '/', so "C\\O/U\\SR" gives "C\\O" and
    // "U\\SR".
    EXPECT_EQ(parsed.company, c.company);
    EXPECT_EQ(parsed.user, c.user);
  }
}

TEST(ViewName, ThePrefixCommandQuotesEachDirectoryInsideOneQuotedText) {
  const std::string s(1, qln::platform::kPathSeparator);
  struct Case {
    std::string dataPath;
    std::string configText;
    std::string command;
  };
  // Each directory is wrapped in doubled quotes inside one quoted text, and a separator is added
  // when missing. Empty entries of the comma-separated config text are skipped, and the data path
  // comes first.
  const std::vector<Case> cases = {
      {"", "", "prefix \"\""},
      {"d", "", "prefix \"\"d" + s + "\"\"\""},
      {"d" + s, ",e,,f", "prefix \"\"d" + s + "\"\" \"\"e" + s + "\"\" \"\"f" + s + "\"\"\""},
      {"a\"b", "", "prefix \"\"a\"\"\"\"b" + s + "\"\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataPath + "," + c.configText);
    EXPECT_EQ(qln::views::PrefixCommand(qln::views::ViewDirectories(c.dataPath, c.configText)), c.command);
  }
  qln::views::ViewName name;
  name.company = "C";
  name.user = "U";
  // The company and user are assigned in one command, each as a quoted text.
  EXPECT_EQ(qln::views::CompanyCommand(name), "%c$=\"C\";%u$=\"U\"");
}

TEST(ViewName, TheRunTimeIsLookedForInTheDesignedOrder) {
  const std::string s(1, qln::platform::kPathSeparator);
  const std::string file = qln::views::kRuntimeFileName;
  struct Case {
    std::string variable;
    std::string runtimeDirectory;
    Texts directories;
    Texts candidates;
  };
  // A set variable is the only candidate. Otherwise a run-time directory, with a separator added
  // if needed, is the only candidate, and the directories are not consulted. Otherwise each
  // directory is tried in turn, and the bare file name comes last.
  const std::vector<Case> cases = {
      {"/lib/rt.so", "r", {"d"}, {"/lib/rt.so"}},
      {"", "r", {"d"}, {"r" + s + file}},
      {"", "r" + s, {}, {"r" + s + file}},
      {"", "", {"d", "e" + s}, {"d" + s + file, "e" + s + file, file}},
      {"", "", {}, {file}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qln::views::RuntimeCandidates(c.variable, c.runtimeDirectory, c.directories), c.candidates);
  }
}

}  // namespace
