/*
 * Defines the multiplexer's error values declared in errors.hpp, each built once when the program
 * starts, so every user shares the same objects. Most are plain messages from base::make_error.
 * ErrTimeout is built from a private node type so that it also reports itself as a time-out.
 */
#include "mux/errors.hpp"

#include <memory>

namespace gorv::mux {

namespace {
// A fixed message that reports itself as a time-out (base::is_timeout).
class TimeoutError final : public base::ErrorNode {
 public:
  std::string message() const override { return "i/o deadline reached"; }
  // Overriding timeout() to return true is what lets base::is_timeout() tell this error apart by
  // kind, not by its message text.
  bool timeout() const override { return true; }
};
}  // namespace

const base::Error ErrSessionShutdown = base::make_error("session shutdown");
const base::Error ErrRemoteGoAway = base::make_error("remote end is not accepting connections");
const base::Error ErrStreamsExhausted = base::make_error("streams exhausted");
const base::Error ErrStreamClosed = base::make_error("stream closed");
const base::Error ErrConnectionReset = base::make_error("connection reset");
// Built with make_typed instead of make_error so that the error carries TimeoutError's timeout()
// answer.
const base::Error ErrTimeout = base::make_typed<TimeoutError>();
const base::Error ErrConnectionWriteTimeout = base::make_error("connection write timeout");
const base::Error ErrKeepAliveTimeout = base::make_error("keepalive timeout");
const base::Error ErrRecvWindowExceeded = base::make_error("recv window exceeded");
const base::Error ErrUnexpectedFlag = base::make_error("unexpected flag");
const base::Error ErrDuplicateStream = base::make_error("duplicate stream initiated");
const base::Error ErrInvalidVersion = base::make_error("invalid protocol version");
const base::Error ErrInvalidMsgType = base::make_error("invalid msg type");
const base::Error ErrUnexpectedGoAway = base::make_error("unexpected go away received");
const base::Error ErrRemoteProtocolError = base::make_error("remote reported a protocol error");
const base::Error ErrRemoteInternalError = base::make_error("remote reported an internal error");

}  // namespace gorv::mux
