/*
 * Implements the HostRewriter state machine. feed walks the input, and each state consumes what it
 * can: head bytes go through on_head, body and chunk bytes are copied through while left_ counts
 * what remains, and line states collect into pending_ via take_line. on_head rebuilds a head with
 * the configured Host and picks the next state from the request's framing. Once fail runs, kFailed
 * holds and every later feed returns the saved error.
 */
#include "server/host_rewriter.hpp"

#include <algorithm>
#include <charconv>

namespace gorv::server {

namespace {
// Chunk-size lines and trailer lines are short; chunk extensions are not worth more.
constexpr std::size_t kMaxLine = 8 * 1024;
}  // namespace

// Frees pending_'s memory as well, since a failed rewriter forwards nothing more.
base::Error HostRewriter::fail(base::Error err) {
  state_ = State::kFailed;
  pending_.clear();
  pending_.shrink_to_fit();
  err_ = std::move(err);
  return err_;
}

// Also returns true when pending_ passes limit without a newline, so the caller sees an overlong
// line once and refuses it instead of buffering without end.
bool HostRewriter::take_line(std::string_view& in, std::size_t limit) {
  const auto nl = in.find('\n');
  const std::size_t n = nl == std::string_view::npos ? in.size() : nl + 1;
  pending_.append(in.substr(0, n));
  in.remove_prefix(n);
  return nl != std::string_view::npos || pending_.size() > limit;
}

base::Error HostRewriter::feed(std::string_view in, std::string& out) {
  while (!in.empty()) {
    switch (state_) {
      case State::kFailed:
        return err_;

      case State::kRaw:
        out.append(in);
        return {};

      case State::kBody:
      case State::kChunkData: {
        // Example: with left_ = 10 and 4 input bytes, 4 bytes go out, left_ becomes 6 and the
        // state stays.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
        out.append(in.substr(0, n));
        in.remove_prefix(n);
        left_ -= n;
        // A Content-Length body is followed by the next head; chunk data is followed by the line
        // end that closes the chunk.
        if (left_ == 0) state_ = state_ == State::kBody ? State::kHead : State::kChunkEnd;
        break;
      }

      case State::kChunkEnd: {
        // With a limit of 2, only "\r\n" or "\n" may follow chunk data; a third byte without a
        // newline makes take_line return true, and the check below fails.
        if (!take_line(in, 2)) break;
        if (pending_ != "\r\n" && pending_ != "\n") return fail(base::make_error("malformed chunked body"));
        out.append(pending_);
        pending_.clear();
        state_ = State::kChunkSize;
        break;
      }

      case State::kChunkSize: {
        if (!take_line(in, kMaxLine)) break;
        if (pending_.size() > kMaxLine) return fail(base::make_error("chunk size line too long"));
        std::string_view line = pending_;
        // Drops any chunk extension and the line end, then trailing blanks: "1a ;x\r\n" parses as
        // hex 1a, which is 26 bytes. Leading blanks, an empty size or a size past 64 bits make the
        // parse fail.
        line = line.substr(0, line.find_first_of(";\r\n"));
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        std::uint64_t size = 0;
        const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || ec != std::errc{} || p != line.data() + line.size()) {
          return fail(base::make_error("malformed chunk size"));
        }
        // The size line is forwarded as received, extension included.
        out.append(pending_);
        pending_.clear();
        left_ = size;
        // A zero size marks the last chunk; trailer lines follow until a blank one.
        state_ = size == 0 ? State::kTrailer : State::kChunkData;
        break;
      }

      case State::kTrailer: {
        if (!take_line(in, kMaxLine)) break;
        if (pending_.size() > kMaxLine) return fail(base::make_error("trailer line too long"));
        const bool last = pending_ == "\r\n" || pending_ == "\n";
        out.append(pending_);
        pending_.clear();
        if (last) state_ = State::kHead;
        break;
      }

      case State::kHead: {
        if (pending_.empty()) {
          // The common case: the whole head is in this read.
          const std::size_t end = http::find_head_end(in.substr(0, std::min(in.size(), http::kMaxHeadSize)));
          // Bytes after the head stay in `in` and are handled on the next loop turn, in the state
          // on_head chose.
          if (end != 0) {
            if (base::Error err = on_head(in.substr(0, end), out)) return fail(err);
            in.remove_prefix(end);
            break;
          }
          if (in.size() > http::kMaxHeadSize) return fail(base::make_error("request head too large"));
          // For a partial head, keep it and remember how far it has been searched.
          pending_.assign(in);
          scanned_ = in.size();
          in = {};
          break;
        }
        const std::size_t old = pending_.size();
        // Takes only enough to bring pending_ to kMaxHeadSize + 1 bytes, so an overlong head is
        // noticed without buffering all of `in`: with old = 65000, at most 537 more bytes are
        // taken.
        const std::size_t take = std::min(in.size(), http::kMaxHeadSize + 1 - std::min(old, http::kMaxHeadSize));
        pending_.append(in.substr(0, take));
        const std::size_t end = http::find_head_end(pending_, scanned_);
        if (end == 0) {
          if (pending_.size() > http::kMaxHeadSize) return fail(base::make_error("request head too large"));
          scanned_ = pending_.size();
          in.remove_prefix(take);
          break;
        }
        // head points into pending_, so pending_ is cleared only after on_head has used it.
        if (base::Error err = on_head(std::string_view(pending_).substr(0, end), out)) return fail(err);
        // The head ends inside the bytes just taken from `in`; the rest of `in` follows it.
        in.remove_prefix(end > old ? end - old : 0);
        scanned_ = 0;
        if (pending_.capacity() > 4096) {
          std::string().swap(pending_);  // assigning an empty string would keep the capacity
        } else {
          pending_.clear();
        }
        break;
      }
    }
  }
  return {};
}

// Writes the head to out with CRLF line ends. Leading empty lines are dropped, and the request
// line and every field line are copied as they came. The Host field is replaced by host_, or added
// at the end when the request had none. A head with more than one Host, or with a body it cannot
// frame, is refused before anything is appended.
base::Error HostRewriter::on_head(std::string_view head, std::string& out) {
  auto [req, err] = http::parse_request_head(head);
  if (err) return err;
  if (req.count("host") > 1) return base::make_error("more than one Host header");
  auto [framing, ferr] = http::request_framing(req);
  if (ferr) return ferr;

  out.append(req.request_line);
  out.append("\r\n");
  bool host_done = false;
  for (const http::Field& f : req.fields) {
    if (http::iequals(f.name, "host")) {
      out.append("Host: ").append(host_).append("\r\n");
      host_done = true;
      continue;
    }
    out.append(f.line).append("\r\n");
  }
  if (!host_done) out.append("Host: ").append(host_).append("\r\n");
  out.append("\r\n");

  switch (framing.kind) {
    // kNone also covers Content-Length 0, as request_framing reports it.
    case http::Framing::kNone: state_ = State::kHead; break;
    case http::Framing::kLength: state_ = State::kBody; left_ = framing.length; break;
    case http::Framing::kChunked: state_ = State::kChunkSize; break;
    case http::Framing::kRaw: state_ = State::kRaw; break;
  }
  return {};
}

}  // namespace gorv::server
