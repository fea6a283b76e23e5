// Rewrites the Host field of every request on one public connection, without I/O: fed with the
// bytes the public client sends, it gives the bytes for the tunnel. Heads are parsed and
// rebuilt; bodies (Content-Length or chunked) pass unchanged, so pipelined requests stay
// intact; after an upgrade (or CONNECT) everything passes unchanged.
#pragma once

#include "base/error.hpp"
#include "server/http_head.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace gorv::server {

class HostRewriter {
 public:
  explicit HostRewriter(std::string host) : host_(std::move(host)) {}

  // Takes the next bytes and appends what goes on to out. After an error (bytes that are not
  // HTTP/1.x requests this side can frame) nothing more may be forwarded; later calls give
  // the same error.
  base::Error feed(std::string_view in, std::string& out);

  // Whether bytes now pass unchanged (after an upgrade).
  bool raw() const { return state_ == State::kRaw; }
  // Bytes held back: an unfinished head or chunk line.
  std::size_t pending() const { return pending_.size(); }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kRaw, kFailed };

  base::Error fail(base::Error err);
  base::Error on_head(std::string_view head, std::string& out);
  // Collects one line (through its LF) in pending_; false while it is unfinished.
  bool take_line(std::string_view& in, std::size_t limit);

  std::string host_;
  State state_ = State::kHead;
  std::string pending_;
  std::size_t scanned_ = 0;  // head bytes already searched for the blank line
  std::uint64_t left_ = 0;
  base::Error err_;
};

}  // namespace gorv::server
