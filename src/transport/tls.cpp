#include "transport/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace gorv::transport {

namespace {

base::Error openssl_error(const char* what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::errorf("tls: {}: {}", what, buf);
}

}  // namespace

base::Result<std::shared_ptr<asio::ssl::context>> make_tls_context(bool verify, const std::string& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn) != 0) return {nullptr, openssl_error("set ALPN")};
  if (verify) {
    if (SSL_CTX_set_default_verify_paths(native) != 1) return {nullptr, openssl_error("load system roots")};
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(native, ca_file.c_str(), nullptr) != 1) {
      return {nullptr, openssl_error("load CA file")};
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  }
  return {std::move(ctx), {}};
}

base::Error prepare_tls(SSL* ssl, const std::string& hostname, bool verify) {
  boost::system::error_code ec;
  asio::ip::make_address(hostname, ec);
  const bool is_ip = !ec;
  if (!is_ip && SSL_set_tlsext_host_name(ssl, hostname.c_str()) != 1) return openssl_error("set server name");
  if (!verify) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, hostname.c_str()) != 1) return openssl_error("set expected address");
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, hostname.c_str()) != 1) return openssl_error("set expected host name");
  }
  return {};
}

base::Error tls_handshake_error(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return base::errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
  }
  return base::errorf("tls: handshake failed: {}", base::from_code(ec));
}

}  // namespace gorv::transport
