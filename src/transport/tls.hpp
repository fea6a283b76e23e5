// TLS settings of the HTTP client: the system's trusted roots (plus an extra CA file where a
// caller gives one), TLS 1.2 or later, only "http/1.1" offered in ALPN, SNI and host-name
// verification for every connection.
#pragma once

#include "base/error.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

namespace gorv::transport {

namespace asio = boost::asio;

// A client context; with verify off, any certificate is accepted.
base::Result<std::shared_ptr<asio::ssl::context>> make_tls_context(bool verify, const std::string& ca_file);

// Sets SNI (for names, not addresses) and the name or address the certificate must show.
base::Error prepare_tls(SSL* ssl, const std::string& hostname, bool verify);

// Describes a failed handshake, naming the certificate problem where there is one.
base::Error tls_handshake_error(SSL* ssl, const boost::system::error_code& ec);

}  // namespace gorv::transport
