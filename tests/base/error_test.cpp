/*
 * Checks the Error type: an empty error, sentinels created with make_error, wrapping with errorf,
 * typed nodes reached through as<T>, and mapping errno values and asio codes. Each test builds an
 * error chain and checks its message and which causes are reachable through is, as, has_errno and
 * is_timeout.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace gorv::base {
namespace {

// is compares sentinels by identity, so this object matches itself and no other error that has the
// same text.
const Error kSentinel = make_error("unit: sentinel");

// A custom ErrorNode type that lets as<CodeError> show a typed node can be found under several
// layers of wrapping.
class CodeError final : public ErrorNode {
 public:
  explicit CodeError(std::string code) : code_(std::move(code)) {}
  std::string message() const override { return "code " + code_; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

TEST(Error, NoErrorIsFalseAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  // Two empty errors match each other under is, but an empty error matches no sentinel.
  EXPECT_TRUE(is(none, Error()));
  EXPECT_FALSE(is(none, kSentinel));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  const Error same_text = make_error("unit: sentinel");
  EXPECT_TRUE(is(kSentinel, kSentinel));
  EXPECT_FALSE(is(same_text, kSentinel));
}

TEST(Error, WrappingKeepsSentinelAndTypedNodeReachable) {
  const Error typed = make_typed<CodeError>("tunnel_limit");
  Error e = errorf("read register reply: {}", kSentinel);
  e = errorf("session: {}", e);
  // Both Error arguments become causes, so is and as search both branches of the chain.
  e = errorf("outer {} and {}", e, typed);  // two causes, like two %w
  EXPECT_EQ(e.message(), "outer session: read register reply: unit: sentinel and code tunnel_limit");
  EXPECT_TRUE(is(e, kSentinel));
  const CodeError* ce = as<CodeError>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code(), "tunnel_limit");
  // A chain with no system error gives null from as<SystemError>.
  EXPECT_EQ(as<SystemError>(e), nullptr);
}

TEST(Error, FormattingWithoutErrorArgumentsMakesPlainError) {
  const Error e = errorf("invalid {} {}", 42, "x");
  EXPECT_EQ(e.message(), "invalid 42 x");
  // When no argument is an Error, the node has no causes, and causes() is null.
  EXPECT_EQ(e.node()->causes(), nullptr);
}

TEST(Error, SystemErrorsAndTimeouts) {
  // errno 0 means success, so from_errno gives an empty error.
  EXPECT_FALSE(from_errno(0));
  const Error acc = errorf("create temp file: {}", from_errno(EACCES));
  EXPECT_TRUE(has_errno(acc, EACCES));
  EXPECT_FALSE(has_errno(acc, ENOENT));
  EXPECT_TRUE(is_timeout(errorf("dial: {}", from_errno(ETIMEDOUT))));
  EXPECT_FALSE(is_timeout(acc));
  // from_code maps the asio end-of-file code to the ErrEOF sentinel.
  EXPECT_TRUE(is(from_code(boost::asio::error::eof), ErrEOF));
}

}  // namespace
}  // namespace gorv::base
