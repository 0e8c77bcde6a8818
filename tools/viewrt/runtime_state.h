// What the stand-in run-time keeps between commands: the settings the caller's commands gave, the view
// objects, and the test controls read from the environment when it is initialised.
//
// QLN_VIEWRT_LOG names a file that gets one line per command (DescribeCommand, then " -> " and what
// the entry point returned). QLN_VIEWRT_FAULT lists faults, separated by commas: "init" (the
// initialisation fails), "version" (the object's version is 0), "open" (Open answers 0), "create"
// (objects cannot be made), "fail:<method>" (the method fails with an error text), "integer:<method>"
// (the method answers an integer where a text belongs), "badblock" (a block's count claims one record
// more than it holds).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qlnio.h"
#include "viewrt/view_object.h"

namespace qln::viewrt {

struct RuntimeState {
  Environment* env = nullptr;       // the environment the view files are opened in
  std::vector<std::string> directories;  // from the prefix command
  std::map<std::string, std::string> params;  // SET_PARAM settings
  std::string company;
  std::string user;
  std::map<uint32_t, std::unique_ptr<ViewObject>> objects;
  uint32_t nextObjectId = 1;
  std::string logPath;
  std::set<std::string> faults;
};

// Splits a prefix command into its directories. False when it is not of the caller's form.
bool ParsePrefixCommand(const std::string& command, std::vector<std::string>* directories);

// Reads views.json from the first of `directories` that has one (the current directory when there are
// none). Returns "" or what is wrong.
std::string LoadDefinitions(const std::vector<std::string>& directories, ViewDefinitions* views);

}  // namespace qln::viewrt
