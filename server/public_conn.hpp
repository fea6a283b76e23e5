// One connection on the listener that is not (yet) a tunnel client: the first request head is
// read here; for public traffic the connection is then joined with a multiplexed stream.
#pragma once

#include "base/error.hpp"
#include "mux/stream.hpp"
#include "server/host_rewriter.hpp"
#include "transport/conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace gorv::server {

namespace asio = boost::asio;

// Copy buffers, lent while bytes are on their way and given back afterwards, so an idle
// connection holds none. One event-loop thread: no locking.
class BufferPool {
 public:
  static constexpr std::size_t kSize = 32 * 1024;
  explicit BufferPool(std::size_t keep = 64) : keep_(keep) {}
  std::unique_ptr<char[]> get();
  void put(std::unique_ptr<char[]> b);

 private:
  std::size_t keep_;
  std::vector<std::unique_ptr<char[]>> free_;
};

class PublicConn;

// The first request head passed http::kMaxHeadSize.
extern const base::Error ErrHeadTooLarge;  // "request head too large"

// What the connections share with the server: the set of open ones (closed when the grace
// period is over) and the buffer pool. Shared, so a connection may outlive the server object
// when the event loop is torn down.
struct ConnShared {
  std::unordered_set<PublicConn*> open;
  BufferPool pool;
};

class PublicConn : public std::enable_shared_from_this<PublicConn> {
 public:
  PublicConn(std::shared_ptr<ConnShared> shared, std::unique_ptr<transport::NetConn> net);
  ~PublicConn();
  PublicConn(const PublicConn&) = delete;
  PublicConn& operator=(const PublicConn&) = delete;

  transport::NetConn& net() { return *net_; }
  std::unique_ptr<transport::NetConn> take_net() { return std::move(net_); }
  // Closes the socket at once; loops on it end.
  void abort();

  // Reads the first request head into head (and whatever follows it); gives its length, or
  // 0 with no error when the peer went away first. Errors: a head too large or not HTTP.
  asio::awaitable<base::Result<std::size_t>> read_head(std::string& head);

  // Sends a complete response, then closes the connection without cutting off the answer.
  asio::awaitable<void> respond_and_close(std::string response);

  // Joins the connection with the stream: `first` (the bytes read so far) goes first.
  // Returns at once; the copies run in tasks of their own.
  void start_proxy(mux::StreamPtr stream, std::string first, std::string host_header);

 private:
  asio::awaitable<void> public_to_stream(std::string first);
  asio::awaitable<void> stream_to_public();
  // Waits for bytes on the socket and reads them into a pool buffer (taken only then).
  asio::awaitable<base::Result<std::size_t>> read_chunk(std::unique_ptr<char[]>& buf);

  std::shared_ptr<ConnShared> shared_;
  std::unique_ptr<transport::NetConn> net_;
  mux::StreamPtr stream_;
  std::unique_ptr<HostRewriter> rewriter_;
  bool answered_ = false;  // bytes came back from the tunnel
};

// Graceful end of a connection after a response: stop sending, read and drop what the peer
// still sends (briefly, up to a bound) so that closing does not reset the answer away.
asio::awaitable<void> linger_close(transport::NetConn& net);

}  // namespace gorv::server
