/*
 * Builds the view tests' fixture on FileTest. SetUp installs a hook that collects user messages in
 * a static list, points the view library variables at the built run-time and a per-test command
 * log, and sets the data path to the test directory; TearDown undoes each of these. MakeViews then
 * writes the keyed source file and a views.json defining three views over it. The log helpers read
 * the run-time's command log back line by line.
 */
#include "support/view_fixture.h"

#include <cstdio>
#include <fstream>

#include "support/keyed_designs.h"
#include "support/system.h"

namespace qln::testing {

namespace {

// The longest record the file design accepts.
constexpr int16_t kLongestSourceRecord = 9200;

std::string Definitions(const std::string& file) {
  // The field numbers count the '|'-separated parts of a record: 1 for the code, 2 for the name, 3
  // for the filler.
  const std::string columns = R"([{"name": "CODE", "field": 1}, {"name": "NAME", "field": 2}, {"name": "FILL", "field": 3}])";
  // The file name is put into the JSON as it is, so it must hold no quote or backslash; MakeViews
  // passes only the last path component.
  return R"({"views": {
    "ALL": {"file": ")" + file + R"(", "columns": )" + columns + R"(},
    "BACK": {"file": ")" + file + R"(", "descending": true, "columns": )" + columns + R"(},
    "SHORT": {"file": ")" + file + R"(", "columns": [{"name": "NAME", "field": 2}, {"name": "CODE", "field": 1}],
              "filter": {"column": "CODE", "op": "!=", "value": "K0002"}}
  }})";
}

}  // namespace

std::string ViewSourceRecord(int n, size_t filler) {
  char code[8];
  // The code is zero-padded to four digits: n = 12 with filler 3 gives "K0012|name 12|mmm", since
  // 12 % 26 picks 'm'.
  std::snprintf(code, sizeof code, "K%04d", n);
  return std::string(code) + "|name " + std::to_string(n) + "|" + std::string(filler, static_cast<char>('a' + n % 26));
}

// Static because the hook is a plain function pointer with no object to reach; SetUp clears the
// list for each test.
std::vector<std::pair<std::string, std::string>> ViewTest::messages_;

void ViewTest::RecordMessage(const char* text, const char* caption) { messages_.emplace_back(caption, text); }

void ViewTest::SetUp() {
  FileTest::SetUp();
  messages_.clear();
  // The hook is installed before the possible skip, so TearDown, which still runs after GTEST_SKIP
  // in SetUp, restores the hook it replaced.
  previousHook_ = InstallMessageHook(&RecordMessage);
  if (std::string(QLNIO_VIEWRT_FILE).empty()) GTEST_SKIP() << "the stand-in run-time is not built for this system";
  logPath_ = dir_.path() + "/commands.log";
  SetEnvironmentVariable("QLN_VIEWS_LIB", QLNIO_VIEWRT_FILE);
  // The log is in the test's directory, so it goes with that directory.
  SetEnvironmentVariable("QLN_VIEWRT_LOG", logPath_.c_str());
  UnsetEnvironmentVariable("QLN_VIEWRT_FAULT");
  RMSetEnvMode(env_, RM_ENV_DATA_PATH, RM_TEXT_VALUE(dir_.path().c_str()));
}

void ViewTest::TearDown() {
  FileTest::TearDown();
  InstallMessageHook(previousHook_);
  UnsetEnvironmentVariable("QLN_VIEWS_LIB");
  UnsetEnvironmentVariable("QLN_VIEWRT_LOG");
  UnsetEnvironmentVariable("QLN_VIEWRT_FAULT");
}

void ViewTest::MakeViews(int count, size_t filler) {
  tools::KeyedFileDesign design = FieldKeyDesign(kLongestSourceRecord, {{5}});
  design.blockSizeCode = 15;  // 16 KiB blocks hold the longest records whole
  FileHandle* h = Create(design);
  for (int n = 1; n <= count; ++n) ASSERT_EQ(WriteRecord(h, ViewSourceRecord(n, filler)), 0) << n;
  RMK_close(h);
  // Only the file name after the last '/' goes into views.json, which lies in the directory SetUp
  // made the data path.
  dir_.Write("views.json", Definitions(path_.substr(path_.rfind('/') + 1)));
}

FileHandle* ViewTest::OpenView(const std::string& name) {
  lastError_ = 0;
  // lastError_ is reset first, so a successful open leaves 0 rather than an earlier error.
  return RMK_OpenExt(env_, name.c_str(), nullptr, 0, 0, &lastError_);
}

std::vector<std::string> ViewTest::Log(bool withResults) const {
  std::vector<std::string> lines;
  std::ifstream in(logPath_);
  for (std::string line; std::getline(in, line);) {
    // rfind finds the last " -> "; a line without one is kept whole, since substr with npos takes
    // the rest.
    lines.push_back(withResults ? line : line.substr(0, line.rfind(" -> ")));
  }
  return lines;
}

void ViewTest::ClearLog() const { std::ofstream truncate(logPath_, std::ios::trunc); }

int ViewTest::Count(const std::string& method) const {
  int count = 0;
  // Only a method name that follows a tab is counted, so one that appears without a tab before it
  // does not count.
  for (const std::string& line : Log()) count += line.find("\t" + method) != std::string::npos ? 1 : 0;
  return count;
}

std::vector<std::string> ReadRest(FileHandle* h) {
  std::vector<std::string> records;
  std::vector<char> buffer(9000);
  for (;;) {
    const int32_t length = RMK_read(h, buffer.data(), static_cast<int32_t>(buffer.size()), RMK_READ_NEXT);
    if (length < 0) {
      // The end of the file ends the list quietly; any other error is appended with its number and
      // also ends it.
      if (RMK_geterrno(h) != RMK_E_END_OF_FILE) records.push_back("error " + std::to_string(RMK_geterrno(h)));
      return records;
    }
    records.emplace_back(buffer.data(), static_cast<size_t>(length));
  }
}

}  // namespace qln::testing
