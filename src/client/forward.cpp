#include "client/forward.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace gorv::client {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copy buffers, lent only while data moves. Everything runs on the event-loop thread, so the
// pool is per thread and needs no lock.
constexpr std::size_t kChunk = kCopyChunk;
constexpr std::size_t kMaxIdleBuffers = 8;

class BufferPool {
 public:
  std::unique_ptr<char[]> get() {
    if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kChunk);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::unique_ptr<char[]> b) {
    if (free_.size() < kMaxIdleBuffers) free_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<char[]>> free_;
};

thread_local BufferPool pool;

class LentBuffer {
 public:
  LentBuffer() : buf_(pool.get()) {}
  ~LentBuffer() { pool.put(std::move(buf_)); }
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;
  char* data() { return buf_.get(); }

 private:
  std::unique_ptr<char[]> buf_;
};

// Closes a and then b, once, however many copies ask for it.
struct CloseBoth {
  PipeConn& a;
  PipeConn& b;
  bool done = false;
  asio::awaitable<void> run() {
    if (done) co_return;
    done = true;
    co_await a.close();
    co_await b.close();
  }
};

asio::awaitable<void> copy(PipeConn& src, PipeConn& dst, lineSniffer* sink, CloseBoth& closeBoth) {
  for (bool stop = false; !stop;) {
    if (base::Error err = co_await src.wait_readable()) break;
    LentBuffer buf;
    for (;;) {
      auto [n, err] = co_await src.read_ready(asio::buffer(buf.data(), kChunk));
      if (n > 0) {
        if (sink != nullptr) sink->Write(std::string_view(buf.data(), n));
        if (co_await dst.write_all(asio::buffer(buf.data(), n))) {
          stop = true;
          break;
        }
      }
      if (err) {
        stop = true;
        break;
      }
      if (n == 0) break;  // drained for now: give the buffer back while waiting
    }
  }
  co_await closeBoth.run();
}

// "host:port" or "[v6]:port" into host and port.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  return !port.empty();
}

// Shared between dialLocal and the task doing the work, which may outlive a dialLocal that
// gave up (a name lookup cannot be interrupted).
struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : resolver(ex), sock(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket sock;
  asio::steady_timer timer;  // the limit; cancelled early when the work is done
  base::Error err;
  bool finished = false;
  bool abandoned = false;
};

asio::awaitable<void> dialWork(std::shared_ptr<DialState> st, std::string addr, std::string host, std::string port) {
  auto [rerr, results] = co_await st->resolver.async_resolve(host, port, kTuple);
  if (st->abandoned) co_return;
  if (rerr) {
    st->err = base::errorf("dial tcp: lookup {}: {}", host, base::from_code(rerr));
  } else {
    auto [cerr, ep] = co_await asio::async_connect(st->sock, results, kTuple);
    if (st->abandoned) co_return;
    if (cerr) st->err = base::errorf("dial tcp {}: {}", addr, base::from_code(cerr));
  }
  st->finished = true;
  st->timer.cancel();
}

}  // namespace

std::size_t lineSniffer::Write(std::string_view chunk) {
  const std::size_t n = chunk.size();
  if (done_) return n;
  const std::size_t nl = chunk.find('\n');
  const std::string_view part = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
  const std::size_t room = kMaxLine - buf.size();
  if (part.size() > room) {
    buf.append(part.substr(0, room));
    done_ = true;
  } else {
    buf.append(part);
    if (nl != std::string_view::npos) done_ = true;
  }
  return n;
}

std::string lineSniffer::Line() const {
  std::size_t end = buf.size();
  while (end > 0 && buf[end - 1] == '\r') --end;
  return buf.substr(0, end);
}

asio::awaitable<base::Error> StreamConn::wait_readable() {
  auto [n, err] = co_await stream_->read_some(asio::mutable_buffer());
  if (!err) ready_ = true;
  co_return err;
}

asio::awaitable<base::Result<std::size_t>> StreamConn::read_ready(asio::mutable_buffer buf) {
  // Only one read per wait: a second one could block while holding the buffer.
  if (!ready_) co_return base::Result<std::size_t>{0, {}};
  ready_ = false;
  co_return co_await stream_->read_some(buf);
}

asio::awaitable<base::Error> StreamConn::write_all(asio::const_buffer buf) {
  auto [n, err] = co_await stream_->write(buf);
  co_return err;
}

asio::awaitable<void> StreamConn::close() { co_await stream_->close(); }

TcpConn::TcpConn(tcp::socket s) : sock_(std::move(s)) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);  // read_ready must never wait
  sock_.set_option(tcp::no_delay(true), ec);
}

asio::awaitable<base::Error> TcpConn::wait_readable() {
  auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
  co_return base::from_code(ec);
}

asio::awaitable<base::Result<std::size_t>> TcpConn::read_ready(asio::mutable_buffer buf) {
  boost::system::error_code ec;
  const std::size_t n = sock_.read_some(buf, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return base::Result<std::size_t>{0, {}};
  co_return base::Result<std::size_t>{n, base::from_code(ec)};
}

asio::awaitable<base::Error> TcpConn::write_all(asio::const_buffer buf) {
  auto [ec, n] = co_await asio::async_write(sock_, buf, kTuple);
  co_return base::from_code(ec);
}

asio::awaitable<void> TcpConn::close() {
  boost::system::error_code ec;
  sock_.close(ec);
  co_return;
}

asio::awaitable<void> pipe(PipeConn& a, PipeConn& b, lineSniffer* sinkA, lineSniffer* sinkB) {
  using namespace asio::experimental::awaitable_operators;
  CloseBoth closeBoth{a, b};
  co_await (copy(a, b, sinkA, closeBoth) && copy(b, a, sinkB, closeBoth));
}

asio::awaitable<base::Result<tcp::socket>> dialLocal(std::string addr, base::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!splitHostPort(addr, host, port)) {
    co_return base::Result<tcp::socket>{tcp::socket(ex), base::errorf("dial tcp {}: missing port in address", addr)};
  }
  auto st = std::make_shared<DialState>(ex);
  st->timer.expires_after(timeout);
  asio::co_spawn(ex, dialWork(st, addr, host, port), asio::detached);
  co_await st->timer.async_wait(kTuple);
  if (!st->finished) {
    st->abandoned = true;
    st->resolver.cancel();
    boost::system::error_code ignored;
    st->sock.close(ignored);
    co_return base::Result<tcp::socket>{
        tcp::socket(ex), base::errorf("dial tcp {}: {}", addr, base::from_code(asio::error::timed_out))};
  }
  if (st->err) co_return base::Result<tcp::socket>{tcp::socket(ex), st->err};
  co_return base::Result<tcp::socket>{std::move(st->sock), {}};
}

asio::awaitable<void> serveStream(mux::StreamPtr stream, std::string local, output* out, base::LoggerPtr log) {
  const auto start = std::chrono::steady_clock::now();
  auto [sock, err] = co_await dialLocal(local, kLocalDialTimeout);
  if (err) {
    if (log) log->warn("local service unreachable", {{"local", local}, {"err", err}});
    if (out != nullptr) out->printf("local service {} unreachable: {}", local, err);
    co_await stream->close();
    co_return;
  }
  lineSniffer request, response;
  StreamConn a(stream);
  TcpConn b(std::move(sock));
  co_await pipe(a, b, &request, &response);
  if (out != nullptr) out->printRequest(request.Line(), response.Line(), std::chrono::steady_clock::now() - start);
}

}  // namespace gorv::client
