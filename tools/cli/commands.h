// The subcommands of the `qlnio` tool. Each prints its results on stdout and its problems on stderr
// (prefixed "qlnio: ") and returns the process exit status.
#pragma once

#include <cstdint>
#include <string>

#include "rebuild/keyed_rebuild.h"

namespace qln::tools {

constexpr int kExitOk = 0;
constexpr int kExitFinding = 1;  // check found violations; get found no record
constexpr int kExitError = 2;    // the command could not do its job

int RunCreate(const std::string& file, const std::string& designPath);
int RunInfo(const std::string& file);
// The same for a file of the second keyed format (RunInfo hands such a file to it).
int RunInfoKeyed2(const std::string& file);

struct DumpOptions {
  std::string file;
  int32_t key = 1;      // counted from 1
  bool raw = false;     // physical order instead of key order
  int64_t limit = -1;   // -1: every record
  std::string dataPath; // the environment's data path, where the views run-time looks for its files
};
int RunDump(const DumpOptions& options);

int RunCheck(const std::string& file);

int RunGet(const std::string& file, const std::string& key, int32_t keyNumber);
int RunPut(const std::string& file, const std::string& record, const std::string& externalKey);
int RunDel(const std::string& file, const std::string& key);

struct LoadOptions {
  std::string file;
  std::string input;
  int32_t batch = 1000;   // records per transaction
  bool progress = true;   // a progress bar on stderr when it is a terminal
};
int RunLoad(const LoadOptions& options);

int RunRebuild(const RebuildOptions& options);

// The variable the logon command reads the password from.
constexpr const char kLogonPasswordVariable[] = "QLN_LOGON_PASSWORD";
struct LogonOptions {
  std::string dataPath;
  std::string user;
  std::string company;
  std::string fourth;
  std::string server;      // "HOST;PORT": log on at that qlnio-serve instead
  bool noDialog = false;
};
int RunLogon(const LogonOptions& options);
struct CatalogOptions {
  std::string path;   // a catalog path: dictionary directory or file, .INI file, or both ("dict;tables.ini")
  std::string table;  // list this table's columns instead of the tables
  bool json = false;
};
int RunCatalog(const CatalogOptions& options);

// Prints "qlnio: <message>" on stderr and returns kExitError.
int Fail(const std::string& message);

}  // namespace qln::tools
