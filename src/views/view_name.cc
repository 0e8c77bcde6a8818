/*
 * Derives the run-time library's inputs from a view name and the environment's settings.
 * ParseViewName splits the name at its at signs. ViewDirectories collects the data path and the
 * configured directories, which PrefixCommand quotes into one "prefix" command. CompanyCommand
 * sets the run-time's company and user variables.
 */
#include "views/view_name.h"

#include "platform/platform.h"

namespace qln::views {

ViewName ParseViewName(const std::string& name, const std::string& defaultCompany, const std::string& defaultUser) {
  ViewName parsed;
  const size_t first = name.find('@');
  // With no at sign, every field stays empty.
  if (first == std::string::npos) return parsed;
  const size_t second = name.find('@', first + 1);
  parsed.view = name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  // Example: "x@orders" gives view "orders" with hasCompany false. The defaults are not applied
  // then, so company and user stay empty.
  if (second == std::string::npos) return parsed;
  parsed.hasCompany = true;
  const std::string rest = name.substr(second + 1);
  size_t split = rest.find('/');
  // Example: "x@orders@C1/U1" gives company "C1" and user "U1". "x@orders@/U1" gives the default
  // company and user "U1".
  if (split == std::string::npos) split = rest.find('\\');
  parsed.company = rest.substr(0, split);
  if (split != std::string::npos) parsed.user = rest.substr(split + 1);
  if (parsed.company.empty()) parsed.company = defaultCompany;
  if (parsed.user.empty()) parsed.user = defaultUser;
  return parsed;
}

std::vector<std::string> ViewDirectories(const std::string& dataPath, const std::string& configText) {
  std::vector<std::string> directories;
  if (!dataPath.empty()) directories.push_back(dataPath);
  size_t start = 0;
  // Example: data path "d" with text "a,,b," gives d, a, b. Empty elements from doubled or
  // trailing commas are skipped.
  while (start <= configText.size()) {
    const size_t comma = configText.find(',', start);
    const size_t end = comma == std::string::npos ? configText.size() : comma;
    if (end > start) directories.push_back(configText.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return directories;
}

std::string PrefixCommand(const std::vector<std::string>& directories) {
  std::string command = "prefix \"";
  for (size_t i = 0; i < directories.size(); ++i) {
    // Each directory closes the previous inner quote and opens its own. With '/' as the separator,
    // {"a","b"} gives prefix ""a/"" ""b/""".
    command += i == 0 ? "\"" : "\"\" \"\"";
    std::string directory = directories[i];
    if (directory.back() != platform::kPathSeparator) directory += platform::kPathSeparator;
    // A quote inside a directory is doubled twice: once for its own quotes, once for the outer text.
    for (char c : directory) command += c == '"' ? std::string(4, '"') : std::string(1, c);
  }
  command += directories.empty() ? "\"" : "\"\"\"";
  return command;
}

std::string CompanyCommand(const ViewName& name) {
  // Example: company "C1" and user "U1" give %c$="C1";%u$="U1". The texts are inserted as they
  // are, without doubling quotes.
  return "%c$=\"" + name.company + "\";%u$=\"" + name.user + "\"";
}

}  // namespace qln::views
