/*
 * Draws a progress bar on stderr. MakeProgressBar decides once whether the bar shows, Update
 * redraws at most every 200 ms by returning the cursor to the line start, and Finish blanks the
 * line; a disabled bar makes both do nothing.
 */
#include "cli/progress.h"

#include <cstdio>

#include "platform/platform.h"

namespace qln::tools {

namespace {

constexpr int kBarWidth = 40;
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

}  // namespace

ProgressBar MakeProgressBar(int64_t total, bool wanted) {
  ProgressBar bar;
  bar.total = total;
  bar.enabled = wanted && platform::StandardErrorIsTerminal();
  return bar;
}

void ProgressBar::Update(int64_t done, int64_t records) {
  if (!enabled) return;
  const auto now = std::chrono::steady_clock::now();
  // lastDrawn starts at the clock's zero time point, so the first Update always draws.
  if (now - lastDrawn < kRedrawInterval) return;
  lastDrawn = now;
  const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
  // For example, done 250 of total 1000 gives 0.25, which fills 10 of the 40 cells and shows 25%;
  // an unknown total of 0 shows an empty bar at 0%.
  const int filled = static_cast<int>(fraction * kBarWidth);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  std::fprintf(stderr, "\r[%s] %3d%% %lld records", bar, static_cast<int>(fraction * 100), static_cast<long long>(records));
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  if (!enabled) return;
  // Overwrites the line with kBarWidth + 30 spaces, then returns to its start so later output
  // begins at the first column.
  std::fprintf(stderr, "\r%*s\r", kBarWidth + 30, "");
  std::fflush(stderr);
}

}  // namespace qln::tools
