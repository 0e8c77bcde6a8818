// The set-up most tests through the C interface share: a fresh environment, a temporary directory for
// the files the test makes, and opening those files as a caller does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "create/keyed_create.h"
#include "qlnio.h"
#include "support/fake_kind.h"
#include "support/keyed_builder.h"

namespace qln::testing {

// Opens `path` in `env` as a caller does, the password given with its length. The error number of a
// failed open is stored in *error when it is given.
FileHandle* OpenFile(Environment* env, const std::string& path, const char* password = nullptr, uint16_t flags = 0,
                     int32_t* error = nullptr);

// Writes `record` (data only, no external key) as RMK_write does, inserting or replacing by key 0;
// returns what RMK_write returns.
int32_t WriteRecord(FileHandle* h, const std::string& record);

// What a read in `mode` gives: the record (of up to 200 bytes), or "error N".
std::string ReadRecord(FileHandle* h, int32_t mode);

// A test with its own environment, freed after the test together with every handle left open in it.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Environment* env_ = nullptr;
};

// An environment and a temporary directory that holds the files the test makes.
class FileTest : public EnvironmentTest {
 protected:
  // A name for a new file in the directory: f0.dat, f1.dat ...
  std::string NewPath();
  // Opens `path` in the environment; a failed open leaves its error number in lastError_.
  FileHandle* Open(const std::string& path, const char* password = nullptr, uint16_t flags = 0);
  // Opens a file the test expects to open, in the test's environment or in `env`: a failed open fails
  // the test, naming its error number.
  FileHandle* ExpectOpen(const std::string& path, Environment* env = nullptr);
  // Creates an empty keyed file of `design` under a new name, kept in path_, and opens it; a file that
  // does not open fails the test.
  FileHandle* Create(const tools::KeyedFileDesign& design);
  // Builds a keyed file holding `records` under a new name and returns the name.
  std::string Build(const tools::KeyedFileDesign& design, const std::vector<BuiltRecord>& records,
                    const BuildOptions& options = {});

  TempDir dir_;
  std::string path_;        // of the file Create made last
  int32_t lastError_ = 0;   // of the last Open

 private:
  int files_ = 0;
};

}  // namespace qln::testing
