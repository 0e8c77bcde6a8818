/*
 * Wraps the C open, write and read calls for tests, and gives fixtures an environment per test and
 * numbered file names. Create and Build both take a fresh name from NewPath, so each file a test
 * makes is distinct. Create then opens its file in the fixture's environment and keeps its name in
 * path_.
 */
#include "support/file_test.h"

#include "create/keyed2_create.h"

#include <cstring>

namespace qln::testing {

FileHandle* OpenFile(Environment* env, const std::string& path, const char* password, uint16_t flags,
                     int32_t* error) {
  int32_t ignored = 0;
  // A null password is passed with length 0; otherwise the length counts the bytes before the
  // terminator.
  const int32_t passwordLength = password != nullptr ? static_cast<int32_t>(std::strlen(password)) : 0;
  // Callers that do not ask for the error still give RMK_OpenExt a place to store it.
  return RMK_OpenExt(env, path.c_str(), password, passwordLength, flags, error != nullptr ? error : &ignored);
}

int32_t WriteRecord(FileHandle* h, const std::string& record) {
  return RMK_write(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0);
}

std::string ReadRecord(FileHandle* h, int32_t mode) {
  // The buffer is zeroed so that bytes the read does not fill hold nothing from the stack.
  char buffer[200] = {};
  const int32_t n = RMK_read(h, buffer, sizeof buffer, mode);
  // A negative count reports the handle's error number as text in place of the record.
  return n < 0 ? "error " + std::to_string(RMK_geterrno(h)) : std::string(buffer, static_cast<size_t>(n));
}

void EnvironmentTest::SetUp() { env_ = RMK_AllocEnv(); }

void EnvironmentTest::TearDown() { RMK_DeAllocEnv(env_); }

std::string FileTest::NewPath() { return dir_.path() + "/f" + std::to_string(files_++) + ".dat"; }

FileHandle* FileTest::Open(const std::string& path, const char* password, uint16_t flags) {
  // It is reset to -1 first, so whatever lastError_ holds after the call was stored by this open
  // or is still -1.
  lastError_ = -1;
  return OpenFile(env_, path, password, flags, &lastError_);
}

FileHandle* FileTest::ExpectOpen(const std::string& path, Environment* env) {
  int32_t error = -1;
  FileHandle* h = OpenFile(env != nullptr ? env : env_, path, nullptr, 0, &error);
  EXPECT_NE(h, RMK_BAD_HANDLE) << "error " << error;
  return h;
}

FileHandle* FileTest::Create(const tools::KeyedFileDesign& design) {
  path_ = NewPath();
  // Creation reports "" on success. When it fails, the test is marked failed and the open below is
  // still attempted.
  EXPECT_EQ(design.secondFormat ? tools::CreateKeyed2File(path_, design) : tools::CreateKeyedFile(path_, design), "");
  return ExpectOpen(path_);
}

std::string FileTest::Build(const tools::KeyedFileDesign& design, const std::vector<BuiltRecord>& records,
                            const BuildOptions& options) {
  const std::string path = NewPath();
  // The name is returned even when building failed, after the test has been marked failed.
  EXPECT_EQ(BuildKeyedFile(path, design, records, options), "");
  return path;
}

}  // namespace qln::testing
