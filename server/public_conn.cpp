/*
 * Serves one public client connection. read_head gathers the request head, respond_and_close
 * answers locally and closes gracefully, and start_proxy hands the connection to a tunnel stream
 * through two coroutines, one per direction, optionally via a HostRewriter. Each PublicConn is
 * listed in ConnShared::open from construction to destruction. The coroutines hold
 * shared_from_this, so the object lives until both copy loops end. Copy buffers come from the
 * shared BufferPool and are held only while bytes are in flight.
 */
#include "server/public_conn.hpp"

#include "server/http_head.hpp"
#include "server/responses.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

// GCC 12 misreads Asio's coroutine frame allocation (aligned_alloc paired with its own
// operator delete) in large coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::server {

namespace {

// Completes awaits with the error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using RN = base::Result<std::size_t>;
using tcp = asio::ip::tcp;

// How long linger_close keeps reading, and how much.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 256 * 1024;

}  // namespace

const base::Error ErrHeadTooLarge = base::make_error("request head too large");

// Reuses a freed buffer when one is kept; otherwise allocates kSize bytes left uninitialized.
std::unique_ptr<char[]> BufferPool::get() {
  if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kSize);
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

// At most keep_ buffers are kept; extra buffers and null pointers are simply dropped.
void BufferPool::put(std::unique_ptr<char[]> b) {
  if (b && free_.size() < keep_) free_.push_back(std::move(b));
}

PublicConn::PublicConn(std::shared_ptr<ConnShared> shared, std::unique_ptr<transport::NetConn> net)
    : shared_(std::move(shared)), net_(std::move(net)) {
  shared_->open.insert(this);
}

PublicConn::~PublicConn() {
  shared_->open.erase(this);
  if (net_) net_->close();
}

// Closes the connection but does not release the object, which goes once its coroutines and other
// owners let go.
void PublicConn::abort() {
  if (net_) net_->close();
}

// Returns the length of the head at the start of head; bytes read past it stay in head for the
// caller. A length of 0 with no error means the connection ended: end of stream, or any error
// before a byte arrived.
asio::awaitable<base::Result<std::size_t>> PublicConn::read_head(std::string& head) {
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t old = head.size();
    head.resize(old + 4096);
    // Grows by 4096 bytes per read, then trims back to what was actually read.
    auto [ec, n] = co_await net_->read_some(asio::buffer(head.data() + old, 4096));
    head.resize(old + n);
    if (ec) co_return RN{0, head.empty() || ec == asio::error::eof ? base::Error() : base::from_code(ec)};
    // A TLS handshake on the plain listener: nothing here will make sense of it.
    if (old == 0 && !net_->is_tls() && static_cast<unsigned char>(head[0]) == 0x16) {
      co_return RN{0, base::make_error("TLS handshake on a plain listener")};
    }
    if (const std::size_t end = http::find_head_end(head, scanned)) co_return RN{end, {}};
    // The next search resumes where this one stopped.
    scanned = head.size();
    if (head.size() > http::kMaxHeadSize) co_return RN{0, ErrHeadTooLarge};
  }
}

// Closes gracefully. For plain TCP, the send side is shut down first, then incoming bytes are read
// and discarded for up to kLinger or kLingerBytes, so the client can read the response before the
// socket closes; closing with unread input can make TCP send a reset instead. TLS connections are
// closed at once.
asio::awaitable<void> linger_close(transport::NetConn& net) {
  auto& sock = net.socket();
  if (!sock.is_open()) co_return;
  if (net.is_tls()) {
    net.close();
    co_return;
  }
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer dog(sock.get_executor(), kLinger);
  // The timer closes the connection if reading outlasts kLinger.
  dog.async_wait([&net](const boost::system::error_code& e) {
    if (!e) net.close();
  });
  char scratch[4096];
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    total += n;
  }
  dog.cancel();
  net.close();
}

asio::awaitable<void> PublicConn::respond_and_close(std::string response) {
  auto self = shared_from_this();
  auto [ec, n] = co_await net_->write(asio::buffer(response));
  if (ec) {
    net_->close();
    co_return;
  }
  // The response buffer is freed before the lingering read.
  std::string().swap(response);
  co_await linger_close(*net_);
}

// first is forwarded before any new read from the client; an empty host_header forwards bytes
// without rewriting.
void PublicConn::start_proxy(mux::StreamPtr stream, std::string first, std::string host_header) {
  stream_ = std::move(stream);
  if (!host_header.empty()) rewriter_ = std::make_unique<HostRewriter>(std::move(host_header));
  if (!net_->is_tls()) {
    boost::system::error_code ec;
    // read_chunk waits for readability and then reads synchronously; non-blocking mode makes that
    // read return would_block instead of stalling when nothing is there.
    net_->socket().non_blocking(true, ec);
  }
  auto ex = net_->socket().get_executor();
  asio::co_spawn(ex, stream_to_public(), asio::detached);
  asio::co_spawn(ex, public_to_stream(std::move(first)), asio::detached);
}

asio::awaitable<base::Result<std::size_t>> PublicConn::read_chunk(std::unique_ptr<char[]>& buf) {
  if (net_->is_tls()) {
    // TLS may hold decrypted bytes the socket does not show: read with a buffer.
    if (!buf) buf = shared_->pool.get();
    auto [ec, n] = co_await net_->read_some(asio::buffer(buf.get(), BufferPool::kSize));
    co_return RN{n, base::from_code(ec)};
  }
  tcp::socket& sock = net_->socket();
  for (;;) {
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return RN{0, base::from_code(ec)};
    // The buffer is taken only once data is ready, so a connection waiting here holds none; the
    // loop returns it to the pool after each forward, so buf is usually null on entry.
    if (!buf) buf = shared_->pool.get();
    boost::system::error_code rec;
    const std::size_t n = sock.read_some(asio::buffer(buf.get(), BufferPool::kSize), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) continue;
    co_return RN{n, base::from_code(rec)};
  }
}

asio::awaitable<void> PublicConn::public_to_stream(std::string first) {
  auto self = shared_from_this();
  std::string out;
  // Sends bytes from the public client on, through the rewriter when there is one; false when
  // forwarding must stop.
  auto forward = [&](std::string_view data) -> asio::awaitable<bool> {
    if (!rewriter_) {
      auto [n, err] = co_await stream_->write(asio::buffer(data));
      co_return !err;
    }
    out.clear();
    // Bytes the rewriter produced before an error are still sent; the error then stops forwarding.
    const base::Error rerr = rewriter_->feed(data, out);
    if (!out.empty()) {
      auto [n, err] = co_await stream_->write(asio::buffer(out));
      if (err) co_return false;
    }
    // A large rewrite leaves out big; its capacity is released so an idle connection does not keep
    // it.
    if (out.capacity() > BufferPool::kSize) std::string().swap(out);
    co_return !rerr;
  };

  bool ok = co_await forward(first);
  std::string().swap(first);  // assigning an empty string would keep the capacity
  std::unique_ptr<char[]> buf;
  while (ok) {
    auto [n, err] = co_await read_chunk(buf);
    // Any read error, end of stream included, ends forwarding.
    if (err) break;
    ok = co_await forward(std::string_view(buf.get(), n));
    shared_->pool.put(std::move(buf));
  }
  shared_->pool.put(std::move(buf));
  // The public side is done sending: the tunnel client sees the end of the request bytes.
  co_await stream_->close();
}

asio::awaitable<void> PublicConn::stream_to_public() {
  auto self = shared_from_this();
  for (;;) {
    // Wait without a buffer, so an idle connection holds none.
    auto [z, werr] = co_await stream_->read_some(asio::mutable_buffer());
    if (werr) break;
    auto buf = shared_->pool.get();
    auto [n, err] = co_await stream_->read_some(asio::buffer(buf.get(), BufferPool::kSize));
    bool ok = !err;
    if (n > 0) {
      // answered_ records that the client got at least one byte from the tunnel.
      answered_ = true;
      auto [wec, wn] = co_await net_->write(asio::buffer(buf.get(), n));
      ok = ok && !wec;
    }
    shared_->pool.put(std::move(buf));
    if (!ok) break;
  }
  // When the tunnel ended without sending anything, the client gets a 502 page instead of a bare
  // close.
  if (!answered_ && net_->is_open()) {
    const std::string resp = page(502, "The tunnel did not answer: the service behind it may be down.");
    co_await net_->write(asio::buffer(resp));
  }
  net_->close();
  co_await stream_->close();
}

}  // namespace gorv::server
