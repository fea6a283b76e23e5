/*
 * Builds a throwaway certificate authority (CA) in dir by running the openssl program three times.
 * It makes a self-signed CA certificate and key, then a server key with a signing request, then
 * the server certificate signed by that CA using extensions written to a file. Both keys are P-256
 * and both certificates last two days.
 */
#include "testkit/tls_certs.hpp"

#include "testkit/testkit.hpp"

#include <stdexcept>

namespace gorv::testkit {

namespace {
// Runs /usr/bin/openssl with args. The first element of args names the subcommand in the error
// message, and a nonzero status throws with openssl's error output.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run(argv, {.timeout_s = 60});
  if (r.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}
}  // namespace

TestCerts make_test_certs(const std::string& dir, const std::vector<std::string>& names) {
  TestCerts c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
           "-out", c.ca_cert, "-days", "2", "-subj", "/CN=gorv test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.server_key,
           "-out", csr, "-subj", "/CN=gorv test server"});
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
  write_file(ext, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
  openssl({"x509", "-req", "-in", csr, "-CA", c.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", c.server_cert,
           "-days", "2", "-extfile", ext});
  return c;
}

}  // namespace gorv::testkit
