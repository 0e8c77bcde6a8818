// The test program's main: a command line that asks for a child process runs that child (Windows
// starts children this way); any other runs the tests.
#include <gtest/gtest.h>

#include "support/child_process.h"

int main(int argc, char** argv) {
  const int childStatus = qln::testing::RunChildIfAsked(argc, argv);
  if (childStatus >= 0) return childStatus;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
