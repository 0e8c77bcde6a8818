// The run-time library that serves view objects: loaded on the first open of a view, released when the
// last view of the process closes, and driven through one command entry point. One process-wide lock
// serialises every command and the loading and unloading, since the run-time serves one caller at a
// time. Lock order: an environment lock (open and close hold it), then the command lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qln::views {

#ifdef _WIN32
constexpr const char kRuntimeFileName[] = "DIZOVU32.DLL";
#else
constexpr const char kRuntimeFileName[] = "libdizovu32.so";
#endif
// Names the run-time library's file, in place of the search below.
constexpr const char kRuntimeVariable[] = "QLN_VIEWS_LIB";

// Where to look for the run-time, in order: the file the variable names, alone; else the run-time
// directory (setting 8) alone when it is set; else the data path, each directory of the configuration
// text, and finally the bare file name (the system's search).
std::vector<std::string> RuntimeCandidates(const std::string& variable, const std::string& runtimeDirectory,
                                           const std::vector<std::string>& directories);

// Counts one more view user of the run-time, loading and initialising it when no view holds it. False
// when no candidate loads, one of its three entry points is missing or its initialisation fails (then
// nothing stays loaded).
bool AcquireRuntime(const std::vector<std::string>& candidates);
// One view user fewer; the last one shuts the run-time down and unloads it.
void ReleaseRuntime();

// Runs one command record through the entry point, under the command lock. Returns what it returned
// (0 when no run-time is loaded).
int32_t RunRuntimeCommand(uint8_t* record);

// The number of views that hold the run-time now.
int32_t RuntimeUsers();

}  // namespace qln::views
