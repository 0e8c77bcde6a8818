#include "support/test_certificates.h"

#include <cstdlib>
#include <fstream>

#include "support/system.h"

namespace qln::testing {

namespace {

constexpr char kNewKey[] = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// Runs one openssl command line in `dir`; false when it fails.
bool OpenSsl(const std::string& dir, const std::string& arguments) {
  const std::string command = "cd \"" + dir + "\" && openssl " + arguments + " >openssl.out 2>&1";
  return std::system(command.c_str()) == 0;
}

// A server certificate for the names in `alternativeNames` (subjectAltName syntax), signed by the CA
// and valid `days` from now (negative: expired).
bool SignedByCa(const std::string& dir, const std::string& name, const std::string& alternativeNames, int days,
                ServerCertificate* made) {
  std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << alternativeNames << "\n";
  made->certificate = dir + "/" + name + ".pem";
  made->key = dir + "/" + name + ".key";
  return OpenSsl(dir, "req" + std::string(kNewKey) + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name) &&
         OpenSsl(dir, "x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name +
                          ".pem -days " + std::to_string(days) + " -extfile " + name + ".ext");
}

TestCertificates Make(const std::string& dir) {
  TestCertificates c;
  c.ca = dir + "/ca.pem";
  c.selfSigned = {dir + "/self.pem", dir + "/self.key"};
  const bool made =
      OpenSsl(dir, "req -x509" + std::string(kNewKey) + " -keyout ca.key -out ca.pem -days 2 -subj /CN=qlnio-test-ca") &&
      SignedByCa(dir, "server", "IP:127.0.0.1,DNS:localhost", 2, &c.signedByCa) &&
      SignedByCa(dir, "expired", "IP:127.0.0.1", -1, &c.expired) &&
      SignedByCa(dir, "wronghost", "DNS:other.example.org", 2, &c.wrongHost) &&
      OpenSsl(dir, "req -x509" + std::string(kNewKey) +
                       " -keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
  if (!made) c.error = "the openssl command failed in " + dir + " (see openssl.out there)";
  return c;
}

}  // namespace

const TestCertificates& Certificates() {
  static const TempDir dir;  // kept to the program's end: servers of later tests read the files
  static const TestCertificates certificates = Make(dir.path());
  return certificates;
}

}  // namespace qln::testing
