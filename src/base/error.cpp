/*
 * Builds the node types behind Error: a plain text node and a wrapping node that also holds
 * causes. walk searches a chain depth first, each node before its causes in order, and is,
 * is_timeout, has_errno and as all pass their tests through it. from_code and from_errno turn
 * success into no error, and from_code turns end of stream into the shared ErrEOF so callers can
 * test for it with is.
 */
#include "base/error.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>

namespace gorv::base {

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string msg) : msg_(std::move(msg)) {}
  std::string message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorNode {
 public:
  WrapError(std::string msg, std::vector<Error> causes) : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string message() const override { return msg_; }
  const std::vector<Error>* causes() const override { return &causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

template <class F>
const ErrorNode* walk(const ErrorNode* n, F&& match, int depth = 0) {
  // Past depth 100 the search stops and reports no match.
  if (n == nullptr || depth > 100) return nullptr;  // depth guard against pathological chains
  if (match(n)) return n;
  if (const auto* cs = n->causes()) {
    for (const Error& c : *cs) {
      if (const ErrorNode* hit = walk(c.node(), match, depth + 1)) return hit;
    }
  }
  return nullptr;
}

}  // namespace

Error make_error(std::string message) { return Error(std::make_shared<const TextError>(std::move(message))); }

namespace detail {
Error make_wrapped(std::string message, std::vector<Error> causes) {
  // Without Error arguments, errorf yields a plain text node rather than a wrapper with no causes.
  if (causes.empty()) return make_error(std::move(message));
  return Error(std::make_shared<const WrapError>(std::move(message), std::move(causes)));
}

const ErrorNode* find_node(const Error& err, bool (*match)(const ErrorNode*)) {
  return walk(err.node(), match);
}
}  // namespace detail

bool is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  const ErrorNode* want = target.node();
  // Nodes are compared by address, so only the sentinel itself or a chain wrapping it matches,
  // never another error with the same text.
  return walk(err.node(), [want](const ErrorNode* n) { return n == want; }) != nullptr;
}

bool is_timeout(const Error& err) {
  return walk(err.node(), [](const ErrorNode* n) { return n->timeout(); }) != nullptr;
}

std::string SystemError::message() const { return ec_.message(); }

bool SystemError::timeout() const {
  // Both Asio's timed_out and the generic errc value count as a time-out.
  return ec_ == boost::asio::error::timed_out || ec_ == boost::system::errc::timed_out;
}

Error from_code(const boost::system::error_code& ec) {
  if (!ec) return Error();
  if (ec == boost::asio::error::eof) return ErrEOF;
  return make_typed<SystemError>(ec);
}

Error from_errno(int errnum) {
  if (errnum == 0) return Error();
  return make_typed<SystemError>(boost::system::error_code(errnum, boost::system::system_category()));
}

bool has_errno(const Error& err, int errnum) {
  return walk(err.node(), [errnum](const ErrorNode* n) {
           const auto* s = dynamic_cast<const SystemError*>(n);
           return s != nullptr &&
                  s->code().default_error_condition() ==
                      boost::system::error_condition(errnum, boost::system::generic_category());
         }) != nullptr;
}

const Error ErrEOF = make_error("EOF");
const Error ErrUnexpectedEOF = make_error("unexpected EOF");
const Error ErrCanceled = make_error("context canceled");

}  // namespace gorv::base
