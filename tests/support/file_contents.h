// What a keyed file holds, as the multi-process tests compare it: every record read in key-0 order,
// by its first field (up to the first '|'), and the verifier's findings reported as test failures.
#pragma once

#include <map>
#include <string>

#include "check/keyed_check.h"

namespace qln::testing {

// Records of the file (of up to 1024 bytes each) by their first field; an empty map when the file
// does not open. *opened, when given, tells whether it opened.
std::map<std::string, std::string> RecordsByFirstField(const std::string& path, bool* opened = nullptr);

// Runs the verifier and adds a test failure for each violation; returns its report.
tools::CheckReport ExpectVerifierClean(const std::string& path);

}  // namespace qln::testing
