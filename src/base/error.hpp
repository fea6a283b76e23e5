// Failures as values.
//
// An Error is a cheap, copyable handle to an immutable error node (or to nothing, meaning
// success). A node has a message and may wrap causes, so context can be added on the way up
// ("read register reply: protocol: message too large") without losing what lies beneath:
//
//   * sentinels are plain nodes compared by identity (base::is), through any depth of wrapping;
//   * typed errors are subclasses of ErrorNode, found through the chain with base::as<T>.
//
// Nothing in gorv throws across a unit's boundary; operations return Error or Result<T>.
#pragma once

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace gorv::base {

class Error;

class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string message() const = 0;
  // The wrapped causes, searched by is() and as().
  virtual const std::vector<Error>* causes() const { return nullptr; }
  // Whether this node itself reports a time-out (see is_timeout()).
  virtual bool timeout() const { return false; }
};

class Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) noexcept : node_(std::move(node)) {}

  explicit operator bool() const noexcept { return node_ != nullptr; }
  // The message; empty for no error.
  std::string message() const { return node_ ? node_->message() : std::string(); }
  const ErrorNode* node() const noexcept { return node_.get(); }

  // Identity, not message equality: two errors with the same text are different errors.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A value and the error of the operation that produced it, Go style:
//   auto [n, err] = co_await stream.read_some(buf);
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// A new error with a fixed message (also used for sentinels).
Error make_error(std::string message);

// A new error of the typed node T, constructed from args.
template <class T, class... Args>
Error make_typed(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// errorf formats with fmt; every Error argument prints as its message AND is wrapped as a
// cause, so it stays reachable for is() and as() (the %w of the design notes).
//   errorf("read register reply: {}", err)
//   errorf("{}: {}", ErrUnknownType, quote(type))
namespace detail {
Error make_wrapped(std::string message, std::vector<Error> causes);
template <class A>
void collect(std::vector<Error>& out, const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
}
}  // namespace detail

template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::collect(causes, args), ...);
  std::string msg = fmt::format(format, std::forward<Args>(args)...);
  return detail::make_wrapped(std::move(msg), std::move(causes));
}

// Whether err is target or wraps it, at any depth.
bool is(const Error& err, const Error& target);

// The first node of type T in err's chain (err itself first, then its causes depth first).
template <class T>
const T* as(const Error& err);

// Whether any node of the chain reports a time-out.
bool is_timeout(const Error& err);

// An operating-system or library error code, kept as a typed node so callers can look at the
// code (for example permission denied) through wrapping.
class SystemError final : public ErrorNode {
 public:
  explicit SystemError(boost::system::error_code ec) : ec_(ec) {}
  std::string message() const override;
  bool timeout() const override;
  const boost::system::error_code& code() const noexcept { return ec_; }

 private:
  boost::system::error_code ec_;
};

// Converts an error code: success gives no error, end of stream gives ErrEOF, anything else a
// SystemError.
Error from_code(const boost::system::error_code& ec);
// The same for an errno value.
Error from_errno(int errnum);
// Whether the chain holds a SystemError with this errno value.
bool has_errno(const Error& err, int errnum);

// Sentinels shared by every unit.
extern const Error ErrEOF;            // "EOF": the clean end of a byte stream
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": the stream ended inside a unit of data
extern const Error ErrCanceled;       // "context canceled"

// --- implementation of as<T> ---
namespace detail {
const ErrorNode* find_node(const Error& err, bool (*match)(const ErrorNode*));
}
template <class T>
const T* as(const Error& err) {
  const ErrorNode* n =
      detail::find_node(err, [](const ErrorNode* p) { return dynamic_cast<const T*>(p) != nullptr; });
  return static_cast<const T*>(n);
}

}  // namespace gorv::base

// An Error formats as its message.
template <>
struct fmt::formatter<gorv::base::Error> : fmt::formatter<std::string_view> {
  auto format(const gorv::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
