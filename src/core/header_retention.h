// Header retention (setting 1): a kind that keeps its header lock between calls leaves it to the
// environment's retention thread to let go of a header nobody uses. Every 300 ms the thread advances
// the environment's epoch and looks at each handle whose file holds its header: a header seen held is
// marked idle, and released through the handle's driver when it is still idle on the next pass. Any
// call that unlocks the header clears the mark.
//
// The thread ends when it reads headerRetention 0, and marks retentionThreadRunning 0 as it goes.
#pragma once

#include "core/records.h"

namespace qln {

// Starts the environment's retention thread when retention is asked for and the thread is not
// running. When no thread can be made, headers kept by the environment are still released by their
// countdown and their close.
void StartHeaderRetention(Environment* env);

// Waits (a second at most) for the retention thread to end once headerRetention was set to 0.
void WaitForHeaderRetentionEnd(Environment* env);

}  // namespace qln
