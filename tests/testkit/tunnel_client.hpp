// A scripted tunnel client for end-to-end tests: dials a tunnel server with the project's own
// transport and multiplexer, sends one register message (as given, so tests can send anything),
// and answers the streams the server opens in one of a few fixed ways. Runs its own event-loop
// thread; every method may be called from the test's thread.
#pragma once

#include "base/error.hpp"
#include "protocol/message.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace gorv::testkit {

struct TunnelOptions {
  std::string url;  // the connect endpoint, "ws://127.0.0.1:PORT/_connect"
  std::string token;
  std::string ca_file;  // an extra CA to trust for wss://
  // What is sent on the control stream: by default a register message asking for nothing.
  protocol::Message reg{.Type = "register", .ProtocolVersion = 1};
  // When set, this text is written on the control stream instead of reg (a broken client).
  std::string raw_register;

  enum class Streams {
    kEcho,     // every byte read from a stream is written back; the stream closes at its end
    kForward,  // like the real client: a TCP connection to `forward_to` per stream
    kCapture,  // bytes are kept (see captured()); nothing is written back
    kIgnore,   // streams are never accepted
  } streams = Streams::kEcho;
  std::string forward_to;  // "127.0.0.1:PORT"
  double timeout_s = 10;   // for the dial and the reply
};

class TunnelClient {
 public:
  // Dials and registers. Check dial_error() and reply() afterwards.
  explicit TunnelClient(TunnelOptions opts);
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // The error of Dial (a 401 gives transport::ErrUnauthorized), or of reading the reply.
  const base::Error& error() const;
  // The server's reply to the register message ("ack" or "error").
  const protocol::Message& reply() const;
  bool online() const { return !error() && reply().Type == "ack"; }

  // Opens a stream of this side's own: no error, or the reason it failed (after the server's
  // GOAWAY: "remote end is not accepting connections").
  base::Error try_open();
  // Opens a stream, writes data on it and gives what the server does with it: the error of a
  // later read (the server resets streams it did not ask for) or of the write.
  base::Error open_and_write(const std::string& data);

  // Ends the session (as a client going away would).
  void close();
  // Waits until the session has ended, for whatever reason.
  bool wait_closed(double timeout_s);
  bool closed() const;

  // With Streams::kCapture: every byte received on any stream, in arrival order.
  std::string captured() const;
  // Waits until at least n bytes were captured.
  bool wait_captured(std::size_t n, double timeout_s) const;
  // Streams the server opened so far.
  std::size_t streams_seen() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace gorv::testkit
