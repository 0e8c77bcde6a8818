// Certificates for the TLS tests, made once per test program with the openssl command in a temporary
// directory: a CA, and server certificates with their keys (all PEM).
#pragma once

#include <string>

namespace qln::testing {

struct ServerCertificate {
  std::string certificate;
  std::string key;
};

struct TestCertificates {
  std::string error;  // empty when every file was made
  std::string ca;     // the CA's certificate
  ServerCertificate signedByCa;  // for 127.0.0.1 and localhost
  ServerCertificate selfSigned;  // for 127.0.0.1
  ServerCertificate expired;     // signed by the CA for 127.0.0.1, expired a day ago
  ServerCertificate wrongHost;   // signed by the CA for other.example.org only
};

const TestCertificates& Certificates();

}  // namespace qln::testing
