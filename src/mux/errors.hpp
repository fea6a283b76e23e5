// Errors of the multiplexer. Callers recognise them with base::is(), also through wrapping.
#pragma once

#include "base/error.hpp"

namespace gorv::mux {

extern const base::Error ErrSessionShutdown;          // "session shutdown"
extern const base::Error ErrRemoteGoAway;             // "remote end is not accepting connections"
extern const base::Error ErrStreamsExhausted;         // "streams exhausted"
extern const base::Error ErrStreamClosed;             // "stream closed"
extern const base::Error ErrConnectionReset;          // "connection reset"
extern const base::Error ErrTimeout;                  // "i/o deadline reached"; base::is_timeout() holds
extern const base::Error ErrConnectionWriteTimeout;   // "connection write timeout"
extern const base::Error ErrKeepAliveTimeout;         // "keepalive timeout"
extern const base::Error ErrRecvWindowExceeded;       // "recv window exceeded"
extern const base::Error ErrUnexpectedFlag;           // "unexpected flag"
extern const base::Error ErrDuplicateStream;          // "duplicate stream initiated"
extern const base::Error ErrInvalidVersion;           // "invalid protocol version"
extern const base::Error ErrInvalidMsgType;           // "invalid msg type"
extern const base::Error ErrUnexpectedGoAway;         // "unexpected go away received"
// Shutdown reasons after the peer's GOAWAY with code 1 or 2.
extern const base::Error ErrRemoteProtocolError;      // "remote reported a protocol error"
extern const base::Error ErrRemoteInternalError;      // "remote reported an internal error"

}  // namespace gorv::mux
