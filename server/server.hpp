// gorv-server: one listener for tunnel clients and public traffic (TLS or not), and optionally a
// second one that serves the same routes without TLS.
//
// A new connection sends one request head; its Host decides where it goes:
//   NAME.DOMAIN           public traffic for the tunnel NAME: one multiplexed stream per
//                         connection, bytes passed unchanged both ways (or through the Host
//                         rewriter when the tunnel asked for one);
//   DOMAIN or any other   the server's own endpoints: /_connect (the tunnel clients'
//                         WebSocket), /bin/NAME (files for the self-update) and /healthz.
//
// One io_context thread; every connection is a coroutine.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "mux/session.hpp"
#include "server/config.hpp"
#include "server/registry.hpp"
#include "server/tokens.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace gorv::transport {
class NetConn;
}

namespace gorv::server {

namespace asio = boost::asio;

class PublicConn;
struct ConnShared;

class Server {
 public:
  // Binds the listeners and loads the TLS files; nothing is served before run().
  static base::Result<std::unique_ptr<Server>> create(asio::io_context& io, Config cfg, TokenStore tokens,
                                                       base::LoggerPtr log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until ctx is cancelled, then stops accepting, sends GOAWAY to every tunnel client,
  // lets open connections go on for the grace period, closes everything and returns.
  asio::awaitable<void> run(std::shared_ptr<base::Context> ctx);

  std::uint16_t port() const { return port_; }
  // Puts a new set of tokens in place (SIGHUP); tunnels of tokens no longer enabled are closed.
  void set_tokens(TokenStore tokens);
  // The public URL of a subdomain.
  std::string public_url(const std::string& subdomain) const;

 private:
  Server(asio::io_context& io, Config cfg, TokenStore tokens, base::LoggerPtr log);

  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, bool tls);
  asio::awaitable<void> serve(asio::ip::tcp::socket sock, bool tls);
  asio::awaitable<void> serve_connect(std::unique_ptr<transport::NetConn> net, std::string head_bytes,
                                      std::size_t head_len);
  asio::awaitable<void> run_tunnel(std::unique_ptr<transport::NetConn> net, std::string leftover,
                                   TokenStore::Match who, std::string remote);
  asio::awaitable<void> serve_file(std::shared_ptr<PublicConn> conn, std::string method, std::string name);
  asio::awaitable<void> watch_reload();
  void refuse_connect(const std::string& remote, std::string_view code, std::string_view reason) const;

  asio::io_context& io_;
  Config cfg_;
  TokenStore tokens_;
  base::LoggerPtr log_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  asio::ip::tcp::acceptor plain_acceptor_;
  std::uint16_t plain_port_ = 0;
  Policy policy_;
  Registry registry_;
  std::shared_ptr<ConnShared> conns_;
  std::unique_ptr<asio::signal_set> hup_;
  // Sessions of tunnel clients that have not registered yet.
  std::set<mux::Session*> pending_;
  std::size_t tunnel_tasks_ = 0;
  bool stopping_ = false;
};

}  // namespace gorv::server
