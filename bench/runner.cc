/*
 * Runs one store's workload in a forked child, so each store gets a fresh process and its own peak
 * memory figure. The child works in its own temporary directory, then writes one fixed-size
 * ChildMessage to a pipe. The parent reads that message whole, reaps the child with wait4 to get
 * its ru_maxrss, and copies the message into a StoreReport.
 */
#include "runner.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qlnbench {

namespace {

// What the child sends back through its pipe: fixed-size, no pointers.
struct ChildMessage {
  RunResult run;
  long hwmKiB;
  uint64_t fileBytes;
  // CopyText truncates these fields to 399 characters plus the terminator.
  char settings[400];
  char error[400];
};

long ReadVmHwmKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The VmHWM value is in kB; 0 is returned when the line or the file is missing.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void CopyText(char* out, size_t capacity, const std::string& text) {
  std::snprintf(out, capacity, "%s", text.c_str());
}

[[noreturn]] void ChildMain(const StoreChoice& choice, const Shape& shape, int fd) {
  ChildMessage message{};
  const std::string directory = MakeTempDirectory(choice.name);
  try {
    std::unique_ptr<Store> store = choice.make();
    CopyText(message.settings, sizeof message.settings, store->Settings());
    const Dataset data(shape.total(), kFieldSeparator, shape.seed);
    store->Open(directory);
    message.run = RunWorkload(store.get(), shape, data);
    store->Close();
    message.fileBytes = DirectoryBytes(directory);
  } catch (const std::exception& e) {
    CopyText(message.error, sizeof message.error, e.what());
  }
  // Read after the run and Close, so the high-water mark covers the whole workload, including a
  // run that failed.
  message.hwmKiB = ReadVmHwmKiB();
  RemoveTree(directory);
  const char* p = reinterpret_cast<const char*>(&message);
  size_t left = sizeof message;
  // write may send less than asked, so the loop resumes from where it stopped and gives up on an
  // error.
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  // _exit skips the exit handlers and the stdio flushing inherited from the parent.
  _exit(0);
}

}  // namespace

std::string MakeTempDirectory(const std::string& label) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/qlnio-bench-" + label + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  return pattern;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

uint64_t DirectoryBytes(const std::string& path) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    // Only regular files directly inside the directory are counted; an error leaves a partial
    // total.
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  return total;
}

StoreReport RunStoreInChild(const StoreChoice& choice, const Shape& shape) {
  StoreReport report;
  report.name = choice.name;
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Flushing before the fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    ChildMain(choice, shape, fds[1]);
  }
  close(fds[1]);
  ChildMessage message{};
  char* p = reinterpret_cast<char*>(&message);
  size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n = read(fds[0], p + got, sizeof message - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  report.peakKiB = usage.ru_maxrss;
  // A short read means the child ended before sending its message, for example by crashing; the
  // raw wait status is reported.
  if (got != sizeof message) {
    report.error = "the child ended without a report (status " + std::to_string(status) + ")";
    return report;
  }
  report.run = message.run;
  report.hwmKiB = message.hwmKiB;
  report.fileBytes = message.fileBytes;
  report.settings = message.settings;
  report.error = message.error;
  return report;
}

}  // namespace qlnbench
