// The texts the view driver derives from a caller's name and from the environment's settings: the
// parts of a view name, and the commands that tell the run-time library where its files are and which
// company and user it works for.
#pragma once

#include <string>
#include <vector>

namespace qln::views {

// `<anything>@<view name>[@<company>[/<user>]]`. The text before the first at sign plays no part.
struct ViewName {
  std::string view;
  bool hasCompany = false;  // the name has a second at sign
  std::string company;      // with the environment's company code when the name's text was empty
  std::string user;         // with the environment's user code when the name's text was empty
};

// Splits `name` (which holds at least one at sign). The user text follows the first '/' after the
// second at sign, or the first '\' when there is no '/'.
ViewName ParseViewName(const std::string& name, const std::string& defaultCompany, const std::string& defaultUser);

// The directories the run-time library looks in: the data path, then each element of the
// comma-separated configuration text. Empty elements are left out.
std::vector<std::string> ViewDirectories(const std::string& dataPath, const std::string& configText);

// `prefix ""<dir>"" ""<dir>"""`: one quoted text whose value lists the directories, each in quotes and
// ending in the path separator. With no directory the text is empty: `prefix ""`.
std::string PrefixCommand(const std::vector<std::string>& directories);

// `%c$="<company>";%u$="<user>"`.
std::string CompanyCommand(const ViewName& name);

}  // namespace qln::views
