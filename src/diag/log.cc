#include "diag/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace qln {

namespace {

struct LogState {
  std::mutex lock;
  std::FILE* file = nullptr;
  std::string path = kLogFileName;
};

LogState& State() {
  // Never destroyed, so a message written while the process exits (from another object's static
  // destructor) still finds the log; every message is flushed, so nothing is lost at exit.
  static LogState* state = new LogState;
  return *state;
}

}  // namespace

void Log(const char* format, ...) {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.file == nullptr) {
    state.file = std::fopen(state.path.c_str(), "wb");
    if (state.file == nullptr) return;
    std::fputs("\r\nOpened Log file\r\n", state.file);
  }
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(state.file, format, arguments);
  va_end(arguments);
  std::fputs("\r\n", state.file);
  std::fflush(state.file);
}

void SetLogPathForTesting(const char* path) {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.file != nullptr) std::fclose(state.file);
  state.file = nullptr;
  state.path = path != nullptr ? path : kLogFileName;
}

}  // namespace qln
