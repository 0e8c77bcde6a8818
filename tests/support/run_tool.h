// Runs the qlnio command-line tool built beside the tests and collects what it printed, standard
// output and standard error together.
#pragma once

#include <string>

namespace qln::testing {

struct ToolRun {
  int status;  // exit status, -1 when the tool did not exit normally
  std::string out;
};

// `arguments` are separated by spaces; an argument with spaces in it is quoted ("...").
ToolRun RunTool(const std::string& arguments);

}  // namespace qln::testing
