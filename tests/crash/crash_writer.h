// The child of the crash runs: random writes and removals on a keyed file, alone and in transactions,
// each announced in a log before it starts and confirmed after it is committed; and the parent's reading
// of that log (what the child committed, and what it was changing when it died).
// Header only: the test binary is built from the *_test.cc files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/file_test.h"
#include "support/system.h"

namespace qln::testing {

struct CrashWriterPlan {
  std::string path;
  std::string log;
  uint32_t seed = 0;
  int32_t killBeforeWrite = 0;  // > 0: the child kills itself just before its n-th file write
  int32_t operations = 2000;    // the child stops (exit 0) after this many changes
  int32_t longestData = 60;     // records are 20 to this many bytes long
  int32_t keySpace = 300;
  bool tearWrite = false;  // the kill comes inside that write, at a page boundary, as a fatal signal can

  // The plan as a child's arguments, and back.
  std::vector<std::string> Arguments() const {
    return {path, log, std::to_string(seed), std::to_string(killBeforeWrite), std::to_string(operations),
            std::to_string(longestData), std::to_string(keySpace), tearWrite ? "tear" : "whole"};
  }
  static CrashWriterPlan FromArguments(const std::vector<std::string>& a) {
    return {a.at(0), a.at(1), static_cast<uint32_t>(std::stoul(a.at(2))), std::stoi(a.at(3)), std::stoi(a.at(4)),
            std::stoi(a.at(5)), std::stoi(a.at(6)), a.at(7) == "tear"};
  }
};

struct CrashLog {
  std::map<std::string, std::optional<std::string>> committed;  // key -> content, nullopt: removed
  std::set<std::string> inFlight;  // keys of the change the child had begun and not confirmed
};


namespace crash_detail {

inline int32_t g_writesLeft = 0;
inline bool g_tearWrite = false;
constexpr uint64_t kPageSize = 4096;

// Dies before the chosen write, or after the part of it that lies before its first page boundary (written
// with the gate removed, so that the partial write does not pass it again).
inline size_t KillAtChosenWrite(platform::FileDescriptor fd, uint64_t offset, const void* buffer, size_t length) {
  if (--g_writesLeft >= 0) return length;
  const uint64_t boundary = (offset / kPageSize + 1) * kPageSize;
  if (g_tearWrite && boundary < offset + length) {
    const auto part = static_cast<size_t>(boundary - offset);
    platform::SetWriteGateForTesting(nullptr);
    if (platform::WriteAt(fd, offset, buffer, part) != static_cast<int64_t>(part)) std::_Exit(10);
  }
  KillThisProcess();
}

// One system write per call: a line is in the log whole or not at all, whenever the child dies.
inline void Append(AppendLog& log, const std::string& text) {
  if (!log.Append(text)) std::_Exit(9);
}

struct Change {
  std::string key;
  std::optional<std::string> record;  // nullopt: remove
};

}  // namespace crash_detail

inline std::string CrashRecord(int32_t key, uint32_t variant, int32_t length) {
  char head[32];
  std::snprintf(head, sizeof head, "K%07d|g%u|", key, variant % 7);
  std::string record = head + std::to_string(variant) + ":";
  while (static_cast<int32_t>(record.size()) < length) record += static_cast<char>('a' + (variant + record.size()) % 26);
  return record;
}

// The child's main: it returns 0 after plan.operations changes, or dies as planned.
inline int RunCrashWriter(const CrashWriterPlan& plan) {
  using namespace crash_detail;
  AppendLog log(plan.log);
  if (!log.IsOpen()) return 3;
  Environment* env = RMK_AllocEnv();
  FileHandle* h = OpenFile(env, plan.path);
  if (h == RMK_BAD_HANDLE) return 4;
  if (plan.killBeforeWrite > 0) {
    g_writesLeft = plan.killBeforeWrite - 1;
    g_tearWrite = plan.tearWrite;
    platform::SetWriteGateForTesting(KillAtChosenWrite);
  }
  std::mt19937 random(plan.seed);
  for (int32_t done = 0; done < plan.operations;) {
    const bool transaction = random() % 2 == 0;
    const int32_t count = transaction ? 1 + static_cast<int32_t>(random() % 12) : 1;
    std::vector<Change> changes;
    std::string intent;
    for (int32_t i = 0; i < count; ++i) {
      const auto key = static_cast<int32_t>(random() % static_cast<uint32_t>(plan.keySpace));
      Change change{CrashRecord(key, 0, 8).substr(0, 8), std::nullopt};
      if (random() % 4 != 0) {
        const auto length = 20 + static_cast<int32_t>(random() % static_cast<uint32_t>(plan.longestData - 19));
        change.record = CrashRecord(key, random(), length);
      }
      intent += "I " + change.key + "\n";
      changes.push_back(std::move(change));
    }
    Append(log, intent);
    if (transaction && RMK_BeginTX(env) < 0) return 5;
    std::string confirmed;
    for (const Change& change : changes) {
      if (change.record) {
        if (RMK_write(h, change.record->data(), static_cast<int32_t>(change.record->size()), nullptr, 0) < 0) return 6;
        confirmed += "W " + *change.record + "\n";
      } else {
        if (RMK_remove(h, change.key.data(), static_cast<int32_t>(change.key.size())) < 0 &&
            RMK_geterrno(h) != RMK_E_INVALID_KEY) {
          return 7;
        }
        confirmed += "D " + change.key + "\n";
      }
    }
    if (transaction && random() % 8 == 0) {
      if (RMK_RollbackTX(env) < 0) return 8;
      confirmed.clear();
    } else if (transaction && RMK_CommitTX(env) < 0) {
      return 8;
    }
    Append(log, confirmed + "C\n");
    done += count;
  }
  RMK_close(h);
  RMK_DeAllocEnv(env);
  return 0;
}

inline void ReadCrashLog(const std::string& path, CrashLog* log) {
  std::ifstream in(path);
  std::map<std::string, std::optional<std::string>> staged;
  std::set<std::string> pending;
  for (std::string line; std::getline(in, line);) {
    if (line == "C") {
      for (auto& [key, content] : staged) log->committed[key] = content;
      staged.clear();
      pending.clear();
    } else if (line.rfind("I ", 0) == 0) {
      pending.insert(line.substr(2));
    } else if (line.rfind("W ", 0) == 0) {
      staged[line.substr(2, line.find('|') - 2)] = line.substr(2);
    } else if (line.rfind("D ", 0) == 0) {
      staged[line.substr(2)] = std::nullopt;
    }
  }
  log->inFlight = pending;
}

}  // namespace qln::testing
