// A one-line progress bar on stderr for long jobs, redrawn at most a few times a second, shown only
// when stderr is a terminal.
#pragma once

#include <chrono>
#include <cstdint>

namespace qln::tools {

struct ProgressBar {
  int64_t total = 0;    // units of the whole job (bytes of input, say); 0 = unknown
  bool enabled = false;
  std::chrono::steady_clock::time_point lastDrawn{};

  // Redraws when enough time has passed since the last drawing.
  void Update(int64_t done, int64_t records);
  // Clears the line.
  void Finish();
};

// A bar for a job of `total` units, enabled when `wanted` and stderr is a terminal.
ProgressBar MakeProgressBar(int64_t total, bool wanted);

}  // namespace qln::tools
