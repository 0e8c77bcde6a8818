// Remote files over TLS against the real qlnio-serve: which server certificates the client accepts,
// what the library log then says, loading the TLS libraries, and the handshake's time limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diag/log.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "remote/tls_library.h"
#include "remote/tls_transport.h"
#include "support/child_process.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"
#include "support/keyed_builder.h"
#include "support/scripted_server.h"
#include "support/serve_client.h"
#include "support/system.h"
#include "support/test_certificates.h"

namespace qln::testing {
namespace {

constexpr char kFile[] = "secret.dat";
constexpr char kRecord[] = "K0001|confidential record";
constexpr char kPassword[] = "hunter2-password";
constexpr char kOpenSslProgram[] = "/usr/bin/openssl";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test writes the library log to a file of its own and opens remote names with TLS asked for.
class TlsTest : public FileTest {
 protected:
  // Each test's log goes to its own file under the test directory, so one test's log lines never
  // appear in another's checks.
  void SetUp() override {
    FileTest::SetUp();
    QLN_SKIP_ON_WINDOWS("the tests load Linux's OpenSSL 3 files and start qlnio-serve as a POSIX program");
    logPath_ = dir_.path() + "/library.log";
    SetLogPathForTesting(logPath_.c_str());
  }
  void TearDown() override {
    // The log path is cleared before the base class tears down, so later library calls stop
    // writing into this test's file.
    SetLogPathForTesting(nullptr);
    FileTest::TearDown();
  }

  // A served root holding one keyed file with one record.
  std::string MakeRoot() {
    const std::string root = dir_.path() + "/root";
    std::filesystem::create_directory(root);
    // The served file's record, kRecord, starts with the five-character key "K0001", which
    // OpenSecurely seeks by.
    const auto design = FieldKeyDesign(60, {{5}});
    // BuildKeyedFile returns error text, so "" means the file was built; EXPECT rather than ASSERT
    // lets the caller carry on and fail later at the open.
    EXPECT_EQ(BuildKeyedFile(root + "/" + kFile, design, {{"", kRecord}}, BuildOptions{}), "");
    return root;
  }

  // Opens `name` on a fresh environment with TLS on: the error number (0 when it opened, after reading
  // its record back).
  int32_t OpenSecurely(const std::string& name) {
    Environment* env = RMK_AllocEnv();
    // The secure-transport mode has to be on before RMK_OpenExt, since the open is what makes the
    // connection.
    RMSetEnvMode(env, RM_ENV_SECURE_TRANSPORT, 1);
    int32_t error = 0;
    // The password length excludes the terminator: sizeof kPassword - 1 = 16 bytes for
    // "hunter2-password".
    FileHandle* h = RMK_OpenExt(env, name.c_str(), kPassword, static_cast<int32_t>(sizeof kPassword - 1), 0, &error);
    if (h != RMK_BAD_HANDLE) {
      // The buffer starts zeroed because the read result is compared as a C string, so the 25
      // bytes read must be followed by a terminator.
      char buffer[100] = {};
      EXPECT_EQ(RMK_seek(h, "K0001", 5, 1), 0);
      // A correct read returns sizeof kRecord - 1, that is 25, the length of "K0001|confidential
      // record".
      EXPECT_EQ(RMK_read(h, buffer, sizeof buffer, RMK_READ_CURRENT), static_cast<int32_t>(sizeof kRecord - 1));
      EXPECT_STREQ(buffer, kRecord);
      RMK_close(h);
      // Once the file has opened, the result is 0 whatever value RMK_OpenExt left in error.
      error = 0;
    }
    RMK_DeAllocEnv(env);
    return error;
  }

  std::string Log() const { return ReadText(logPath_); }

  std::string logPath_;
};

struct CertificateCase {
  const char* name;
  // Member pointer choosing which of the TestCertificates entries the server is started with.
  ServerCertificate TestCertificates::*served;
  const char* host;
  bool trustCa;         // QLN_TLS_CA_FILE names the CA
  bool trustSelf;       // QLN_TLS_CA_FILE names the self-signed certificate
  bool lenient;         // QLN_TLS_VERIFY=0
  int32_t error;
  // An empty text always passes the log check, because std::string::find("") returns 0, not npos.
  const char* logged;   // a text the log must hold, or ""
};

class TlsCertificateRule : public TlsTest, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(TlsCertificateRule, AcceptsOnlyWhatItShould) {
  const CertificateCase& c = GetParam();
  const TestCertificates& certificates = Certificates();
  ASSERT_EQ(certificates.error, "");
  // Applies the case's member pointer to the shared certificate set, giving the certificate and
  // key to serve.
  const ServerCertificate& served = certificates.*c.served;
  ServeProcess server(MakeRoot(), {"--tls-cert", served.certificate, "--tls-key", served.key});
  ASSERT_TRUE(server.Started());
  // The vector keeps each ScopedVariable alive through the open and the log checks below.
  std::vector<std::unique_ptr<ScopedVariable>> variables;
  if (c.trustCa) variables.push_back(std::make_unique<ScopedVariable>("QLN_TLS_CA_FILE", certificates.ca));
  if (c.trustSelf) {
    variables.push_back(std::make_unique<ScopedVariable>("QLN_TLS_CA_FILE", certificates.selfSigned.certificate));
  }
  if (c.lenient) variables.push_back(std::make_unique<ScopedVariable>("QLN_TLS_VERIFY", "0"));
  const std::string name = std::string("[rmt:") + c.host + ";" + std::to_string(server.port()) + "]" + kFile;

  EXPECT_EQ(OpenSecurely(name), c.error);
  const std::string log = Log();
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  // Only the lenient cases may mention the switch that turns verification off.
  if (!c.lenient) {
    EXPECT_EQ(log.find("QLN_TLS_VERIFY=0"), std::string::npos) << log;
  }
  // Neither the record's text nor the password may reach the log, whether the open succeeded or
  // failed.
  EXPECT_EQ(log.find("confidential"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsCertificateRule,
    ::testing::Values(
        CertificateCase{"SignedByTrustedCa", &TestCertificates::signedByCa, "127.0.0.1", true, false, false, 0, ""},
        CertificateCase{"SignedByTrustedCaForHostName", &TestCertificates::signedByCa, "localhost", true, false, false, 0,
                        ""},
        CertificateCase{"SignedByUnknownCa", &TestCertificates::signedByCa, "127.0.0.1", false, false, false,
                        RMK_E_NETWORK, "Certificate validation error:unable to get local issuer certificate"},
        CertificateCase{"SelfSigned", &TestCertificates::selfSigned, "127.0.0.1", false, false, false, RMK_E_NETWORK,
                        "Certificate validation error:self-signed certificate"},
        CertificateCase{"SelfSignedAndTrusted", &TestCertificates::selfSigned, "127.0.0.1", false, true, false, 0, ""},
        CertificateCase{"SelfSignedWithoutVerification", &TestCertificates::selfSigned, "127.0.0.1", false, false, true,
                        0, "QLN_TLS_VERIFY=0: the server's certificate is not checked"},
        CertificateCase{"Expired", &TestCertificates::expired, "127.0.0.1", true, false, false, RMK_E_NETWORK,
                        "Certificate validation error:certificate has expired"},
        CertificateCase{"ForAnotherHost", &TestCertificates::wrongHost, "127.0.0.1", true, false, false, RMK_E_NETWORK,
                        "Certificate validation error:IP address mismatch"},
        CertificateCase{"ForAnotherHostName", &TestCertificates::selfSigned, "localhost", false, true, false,
                        RMK_E_NETWORK, "Certificate validation error:hostname mismatch"},
        CertificateCase{"ForAnotherHostWithoutVerification", &TestCertificates::wrongHost, "127.0.0.1", true, false,
                        true, 0, "QLN_TLS_VERIFY=0"}),
    [](const ::testing::TestParamInfo<CertificateCase>& info) { return info.param.name; });

TEST_F(TlsTest, ServerRefusesPlainClientsAndGoesOnServingSecureOnes) {
  const TestCertificates& certificates = Certificates();
  ASSERT_EQ(certificates.error, "");
  ServeProcess server(MakeRoot(), {"--tls-cert", certificates.signedByCa.certificate, "--tls-key",
                                   certificates.signedByCa.key});
  ASSERT_TRUE(server.Started());
  // A client without TLS connects to the TLS port. A non-empty SetUp result means its plain
  // session set-up was refused.
  RawClient plain(server.port());
  ASSERT_TRUE(plain.Connected());
  EXPECT_NE(plain.SetUp(), "");
  ScopedVariable trusted("QLN_TLS_CA_FILE", certificates.ca);
  // The secure open on the same server afterwards shows the refused plain client did not stop the
  // server.
  EXPECT_EQ(OpenSecurely("[rmt:127.0.0.1;" + std::to_string(server.port()) + "]" + kFile), 0);
}

TEST_F(TlsTest, ServerWithAKeyOfAnotherCertificateDoesNotStart) {
  const TestCertificates& certificates = Certificates();
  ASSERT_EQ(certificates.error, "");
  ServeProcess server(MakeRoot(), {"--tls-cert", certificates.signedByCa.certificate, "--tls-key",
                                   certificates.selfSigned.key});
  EXPECT_FALSE(server.Started());
  // A server given a key that does not match its certificate must not start and must exit with
  // code 2.
  EXPECT_EQ(server.child().WaitAtMost(30).code, 2);
}

// A server that offers only anonymous key exchange presents no certificate: the handshake must not
// complete, so the client never sends it a byte of a request.
TEST_F(TlsTest, ServerWithoutCertificateIsRefused) {
  if (!std::ifstream(kOpenSslProgram)) GTEST_SKIP() << "no " << kOpenSslProgram;
  // Listening on port 0 gets a free port from the system. The socket is closed at once so s_server
  // can bind that port.
  uint16_t port = 0;
  const platform::Socket probe = platform::ListenTcp("127.0.0.1", 0, &port);
  platform::CloseSocket(probe);
  // aNULL selects the anonymous, certificate-free cipher suites. OpenSSL allows them only at
  // @SECLEVEL=0, and -tls1_2 keeps the server to a version where those suites exist.
  ChildProcess server("OpenSslProgram", {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-nocert",
                                         "-tls1_2", "-cipher", "aNULL:@SECLEVEL=0", "-quiet"});
  ASSERT_TRUE(server.Started());
  // s_server says nothing in -quiet mode; wait until it accepts connections.
  for (int i = 0; i < 100; ++i) {
    const platform::Socket s = platform::ConnectTcp("127.0.0.1", port, 1000);
    if (s != platform::kNoSocket) {
      platform::CloseSocket(s);
      break;
    }
    platform::SleepMilliseconds(50);
  }
  EXPECT_EQ(OpenSecurely("[rmt:127.0.0.1;" + std::to_string(port) + "]" + kFile), RMK_E_NETWORK);
  EXPECT_NE(Log().find("Unable to connect securely"), std::string::npos) << Log();
  // Killing is needed because s_server otherwise keeps serving; Wait then collects the child.
  server.Kill();
  server.Wait();
}

// Child entry that turns the child process into the openssl program with the arguments given to
// ChildProcess.
QLN_CHILD_MAIN(OpenSslProgram) { BecomeProgram(kOpenSslProgram, arguments); }

struct LoadCase {
  const char* name;
  // An empty text leaves the variable unset, so the library uses its default file for that module.
  const char* cryptoFile;  // QLN_CRYPTO_LIB ("" unset)
  const char* sslFile;     // QLN_SSL_LIB
  const char* logged;
};

class TlsLibraryLoad : public TlsTest, public ::testing::WithParamInterface<LoadCase> {
 protected:
  void TearDown() override {
    // Forgetting the loaded library keeps a failed or swapped load from carrying over into the
    // next test.
    remote::ForgetTlsLibraryForTesting();  // the next test loads from the default names again
    TlsTest::TearDown();
  }
};

TEST_P(TlsLibraryLoad, FailsWithTheDesignedLogLineAndIsTriedAgain) {
  const LoadCase& c = GetParam();
  // Forgotten first so that the open below really loads, with this case's variables in force.
  remote::ForgetTlsLibraryForTesting();
  {
    ScopedVariable crypto(remote::kCryptoModuleVariable, c.cryptoFile);
    ScopedVariable ssl(remote::kSslModuleVariable, c.sslFile);
    // The server's name is only needed to build a remote name; the open fails while loading the
    // libraries, before any connection.
    ScriptedServer server;  // never reached: the libraries load before the connection is made
    EXPECT_EQ(OpenSecurely(server.Name(kFile)), RMK_E_NETWORK);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    remote::TlsLibrary library;
    // A non-null sentinel in crypto checks that a failed LoadTlsLibraryFrom clears the fields
    // rather than leaving them as they were.
    library.crypto = &library;  // must be left empty
    EXPECT_FALSE(remote::LoadTlsLibraryFrom(c.cryptoFile, c.sslFile, &library));
    EXPECT_EQ(library.crypto, nullptr);
    EXPECT_EQ(library.ssl, nullptr);
  }
  // This check runs after the block has ended the ScopedVariable objects, and shows a failed load
  // does not stop a later load from succeeding.
  EXPECT_NE(remote::ProcessTlsLibrary(), nullptr);  // with the variables gone the next set-up loads
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsLibraryLoad,
    ::testing::Values(LoadCase{"MissingSsl", "", "/nonexistent/libssl.so.3", "Unable to locate SSL library (libssl)"},
                      LoadCase{"MissingCrypto", "/nonexistent/libcrypto.so.3", "",
                               "Unable to locate SSL library (libcrypto)"},
                      LoadCase{"SslWithoutItsEntryPoints", "", "libcrypto.so.3",
                               "Could not locate entry point 'TLS_client_method' in libssl library.\r\n"
                               "Likely an incompatible SSL Interface."}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// In a child with a time limit, since the fault it looks for is a hang: a server that accepts the
// connection but never answers the handshake. Arguments: the log file.
QLN_CHILD_MAIN(HandshakeWithSilentServer) {
  // The log path comes from the parent, which reads the same file after this child exits.
  SetLogPathForTesting(arguments[0].c_str());
  remote::SetHandshakeLimitForTesting(300);
  uint16_t port = 0;
  // Nothing ever calls accept on the listener. The kernel's backlog still completes the TCP
  // connect, so the client's connect succeeds and only the handshake waits.
  const platform::Socket listener = platform::ListenTcp("127.0.0.1", 0, &port);  // the backlog accepts
  Environment* env = RMK_AllocEnv();
  RMSetEnvMode(env, RM_ENV_SECURE_TRANSPORT, 1);
  int32_t error = 0;
  const std::string name = "[rmt:127.0.0.1;" + std::to_string(port) + "]f";
  const bool refused = RMK_OpenExt(env, name.c_str(), nullptr, 0, 0, &error) == RMK_BAD_HANDLE;
  // After the failed open the environment's connect mode must read RM_REFUSED.
  const bool noAddressKept = RMGetEnvMode(env, RM_ENV_CONNECT) == RM_REFUSED;
  RMK_DeAllocEnv(env);
  platform::CloseSocket(listener);
  // The child exits 0 only if the open failed with RMK_E_NETWORK and the connect mode reads
  // RM_REFUSED. The parent treats any other end as a failure.
  return refused && error == RMK_E_NETWORK && noAddressKept ? 0 : 1;
}

TEST_F(TlsTest, SilentServerEndsTheHandshakeAtTheLimit) {
  ChildProcess child("HandshakeWithSilentServer", {logPath_});
  ASSERT_TRUE(child.Started());
  // A handshake that hangs would outlast this wait, so the child would not have ended on its own
  // with code 0.
  const ChildEnd end = child.WaitAtMost(30);
  EXPECT_TRUE(end.exited && end.code == 0) << end.Describe();
  EXPECT_NE(Log().find("Unable to connect securely"), std::string::npos) << Log();
}

}  // namespace
}  // namespace qln::testing
