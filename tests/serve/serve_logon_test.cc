// A logon at qlnio-serve through the library's client: the server checks it against the application
// files under its root, and with --require-logon opens no file for a connection that has not logged on.
#include <gtest/gtest.h>

#include <string>

#include "create/keyed_create.h"
#include "qlnio.h"
#include "support/application_files.h"
#include "support/keyed_designs.h"
#include "support/scripted_server.h"
#include "support/serve_client.h"
#include "support/system.h"

namespace {

// Each test gets a temporary root with the standard application files and an empty keyed
// orders.dat, which is the only file the tests open over the wire; timeout_ keeps QLN_NET_TIMEOUT
// set to 10000 for as long as the fixture lives.
class ServeLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QLN_SKIP_ON_WINDOWS("qlnio-serve is started as a POSIX program");
    ASSERT_EQ(qln::testing::MakeStandardApplicationFiles(dir_.path()), "");
    ASSERT_EQ(qln::tools::CreateKeyedFile(dir_.path() + "/orders.dat", qln::testing::FieldKeyDesign(40, {{4}})), "");
  }

  // A connected environment of a server started with `options`.
  Environment* Connect(qln::testing::ServeProcess& server) {
    EXPECT_TRUE(server.Started());
    Environment* env = RMK_AllocEnv();
    RMSetEnvMode(env, RM_ENV_SERVER_NAME, RM_TEXT_VALUE("127.0.0.1"));
    RMSetEnvMode(env, RM_ENV_SERVER_PORT, server.port());
    // With the server's name and port set on the environment, reading RM_ENV_CONNECT is expected
    // to give 0; name_ then points RMK_OpenExt, through the remote form, at the served orders.dat.
    EXPECT_EQ(RMGetEnvMode(env, RM_ENV_CONNECT), 0);
    name_ = "[rmt:127.0.0.1;" + std::to_string(server.port()) + "]orders.dat";
    return env;
  }

  // The error of opening the served file (0 when it opened).
  int32_t OpenError(Environment* env) {
    int32_t error = 0;
    FileHandle* h = RMK_OpenExt(env, name_.c_str(), nullptr, 0, 0, &error);
    // A failed open that left error at 0 reports -1, so a failure is never read as success.
    if (h == RMK_BAD_HANDLE) return error != 0 ? error : -1;
    RMK_close(h);
    return 0;
  }

  int32_t Logon(Environment* env, const char* user, const char* password) {
    int32_t flags = RM_LOGON_AT_SERVER;
    // -99 marks a status that RMLogon did not write; the company ACM matches the control record
    // cACM made by MakeStandardApplicationFiles.
    status_ = -99;
    return RMLogon(env, user, "ACM", password, nullptr, &flags, "C:\\client\\data", nullptr, nullptr, &status_, message_);
  }

  qln::testing::TempDir dir_;
  std::string name_;
  int32_t status_ = 0;
  char message_[RM_LOGON_MESSAGE_SIZE] = {};
  qln::testing::ScopedVariable timeout_{"QLN_NET_TIMEOUT", "10000"};
};

TEST_F(ServeLogonTest, ARequiredLogonGuardsTheFiles) {
  qln::testing::ServeProcess server(dir_.path(), {"--require-logon"});
  Environment* env = Connect(server);
  EXPECT_EQ(OpenError(env), RMK_E_LOGON) << "no logon yet";
  EXPECT_EQ(Logon(env, "JOE", "WRONG"), 0);
  EXPECT_EQ(status_, RM_LOGON_STATUS_REFUSED);
  EXPECT_EQ(OpenError(env), RMK_E_LOGON) << "a refused logon opens nothing";
  // Lower-case joe and secret log on against the JOE/SECRET user record, so the test expects case
  // to be ignored here.
  EXPECT_EQ(Logon(env, "joe", "secret"), 1);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(OpenError(env), 0);
  int32_t flags = RM_LOGON_AT_SERVER;
  // Logging off drops the logon, so the next open is refused again.
  EXPECT_EQ(RMLogoff(env, nullptr, nullptr, nullptr, nullptr, &flags, &status_, message_), 1);
  EXPECT_EQ(OpenError(env), RMK_E_LOGON) << "logged off";
  RMK_DeAllocEnv(env);
}

TEST_F(ServeLogonTest, WithoutTheOptionFilesOpenBeforeALogonThatIsStillChecked) {
  qln::testing::ServeProcess server(dir_.path());
  Environment* env = Connect(server);
  EXPECT_EQ(OpenError(env), 0);
  // BOB has no user record, so the logon is refused even though files already open without one.
  EXPECT_EQ(Logon(env, "BOB", "x"), 0);
  EXPECT_EQ(status_, RM_LOGON_STATUS_REFUSED);
  EXPECT_EQ(Logon(env, "JOE", "SECRET"), 1);
  RMK_DeAllocEnv(env);
}

}  // namespace
