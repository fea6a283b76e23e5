// A certificate authority and a server certificate made with the openssl program for one test.
#pragma once

#include <string>
#include <vector>

namespace gorv::testkit {

struct TestCerts {
  std::string ca_cert;      // PEM file of the CA
  std::string server_cert;  // PEM file of the server certificate (signed by the CA)
  std::string server_key;   // PEM file of its key
};

// Makes the files in dir. names are the certificate's subject alternative names, e.g.
// {"DNS:localhost", "IP:127.0.0.1"}. Throws when openssl fails.
TestCerts make_test_certs(const std::string& dir, const std::vector<std::string>& names);

}  // namespace gorv::testkit
