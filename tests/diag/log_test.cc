/*
 * Tests the library log through qln::Log and SetLogPathForTesting. Each test points the log at a
 * file in its own temporary directory, logs messages and compares the file's bytes with the
 * expected header followed by CR LF terminated lines. Setting the path again acts as a new process
 * start, and a null path returns the log to its default name in the current directory.
 */
#include "diag/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tests expect this header, with CR LF line ends, once at the start of each log file and
// before its first message.
const std::string kHeader = "\r\nOpened Log file\r\n";

// A fresh directory per test; the log starts as in a new process and goes back to its default after.
class LibraryLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device entropy;
    // A random suffix keeps the directories of concurrent test runs apart.
    directory_ = fs::temp_directory_path() / ("qlnio-log-" + std::to_string(entropy()));
    fs::create_directories(directory_);
    path_ = (directory_ / qln::kLogFileName).string();
    qln::SetLogPathForTesting(path_.c_str());
  }
  void TearDown() override {
    // Null restores the default path before the directory is removed, so later tests do not log
    // into a deleted directory.
    qln::SetLogPathForTesting(nullptr);
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    // Binary mode keeps the CR bytes, so the comparisons see the exact CR LF line ends.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path directory_;
  std::string path_;
};

TEST_F(LibraryLog, WritesTheHeaderOnceThenEachMessage) {
  qln::Log("Unable to locate SSL library (%s)", "libssl");
  EXPECT_EQ(Contents(), kHeader + "Unable to locate SSL library (libssl)\r\n") << "flushed at once";
  qln::Log("SSL Chkerror socket %d sts %d yields %d", 7, -1, 5);
  EXPECT_EQ(Contents(), kHeader + "Unable to locate SSL library (libssl)\r\nSSL Chkerror socket 7 sts -1 yields 5\r\n");
}

TEST_F(LibraryLog, ANewProcessEmptiesTheLog) {
  qln::Log("first process");
  qln::SetLogPathForTesting(path_.c_str());  // as if the process started again
  qln::Log("second process");
  EXPECT_EQ(Contents(), kHeader + "second process\r\n");
}

TEST_F(LibraryLog, DropsMessagesUntilTheFileCanBeCreated) {
  const fs::path missing = directory_ / "not-yet";
  qln::SetLogPathForTesting((missing / qln::kLogFileName).string().c_str());
  // The directory does not exist yet, so no file can be created and the message is dropped rather
  // than kept for later.
  qln::Log("dropped");
  EXPECT_FALSE(fs::exists(missing));
  fs::create_directory(missing);
  qln::Log("kept");
  path_ = (missing / qln::kLogFileName).string();
  EXPECT_EQ(Contents(), kHeader + "kept\r\n");
}

TEST_F(LibraryLog, DefaultsToItsNameInTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(directory_);
  qln::SetLogPathForTesting(nullptr);
  qln::Log("here");
  // The default name in directory_ is the same file as path_, so Contents reads what was written
  // under the default path.
  qln::SetLogPathForTesting(path_.c_str());
  fs::current_path(previous);
  EXPECT_EQ(Contents(), kHeader + "here\r\n");
}

TEST_F(LibraryLog, MessagesOfSeveralThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int m = 0; m < kMessages; ++m) qln::Log("thread %d message %d %s", t, m, "0123456789abcdef");
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::string contents = Contents();
  ASSERT_EQ(contents.compare(0, kHeader.size(), kHeader), 0);
  std::istringstream lines(contents.substr(kHeader.size()));
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1;
    int m = -1;
    // Each line must parse as one thread's message, which shows that no message was split or mixed
    // with another.
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d message %d", &t, &m), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // A thread's messages must appear in the order it wrote them. getline strips only the newline,
    // which is why the expected line ends in CR.
    EXPECT_EQ(m, next[t]++) << line;
    EXPECT_EQ(line, "thread " + std::to_string(t) + " message " + std::to_string(m) + " 0123456789abcdef\r");
    ++count;
  }
  // The count shows that no message was lost.
  EXPECT_EQ(count, kThreads * kMessages);
}

}  // namespace
