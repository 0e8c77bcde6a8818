// The set-up of the view tests: a keyed file of records "K0001|name 1|<filler>" (key 1 the 5-byte
// code), views of it defined for the stand-in run-time in the test's directory, the stand-in named by
// QLN_VIEWS_LIB, and its command log. Messages for the user are recorded, not logged. Builds without
// the stand-in skip these tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "diag/ui_hooks.h"

#include "qlnio.h"
#include "support/file_test.h"

// The stand-in run-time's file, as the build names it ("" where it is not built).
#ifdef QLNIO_VIEWRT_PATH
#define QLNIO_VIEWRT_FILE QLNIO_VIEWRT_PATH
#else
#define QLNIO_VIEWRT_FILE ""
#endif

namespace qln::testing {

// The record of number `n` (from 1) with a filler of `filler` bytes.
std::string ViewSourceRecord(int n, size_t filler);

class ViewTest : public FileTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the keyed file with records 1 to `count` and defines the views over it: ALL (every column,
  // key order), BACK (the same, descending), SHORT (name and code, without the record K0002).
  void MakeViews(int count, size_t filler);
  // Opens `name`; a failed open leaves its error number in lastError_.
  FileHandle* OpenView(const std::string& name);
  // The command log lines (without the " -> result" part when `withResults` is false), and clearing it.
  std::vector<std::string> Log(bool withResults = false) const;
  void ClearLog() const;
  // How many logged commands name `method`.
  int Count(const std::string& method) const;

  // The messages shown to the user during the test (caption, text): a hook records them.
  static std::vector<std::pair<std::string, std::string>> messages_;

  std::string logPath_;

 private:
  static void RecordMessage(const char* text, const char* caption);
  MessageHook previousHook_ = nullptr;
};

// Every record of a view read forward from where the handle stands, until the end of the view; a
// failure other than the end appends "error N".
std::vector<std::string> ReadRest(FileHandle* h);

}  // namespace qln::testing
