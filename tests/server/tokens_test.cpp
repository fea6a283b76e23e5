/*
 * Tests TokenStore: parsing a tokens file, building a store from a list, merging stores, and
 * loading from a path. Each entry is looked up by exact token text and is either enabled or
 * disabled. An owner value is derived from the token and stands in for it.
 */
#include "server/tokens.hpp"

#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

namespace gorv::server {
namespace {

using Status = TokenStore::Status;

// File rules shown here: "#" lines and blank lines are skipped, surrounding spaces and CR are
// trimmed, and "!" disables (a space after it is allowed). A repeated token is one entry, so size
// is 3 and enabled is 1.
TEST(Tokens, FileFormat) {
  auto [store, err] = TokenStore::parse(
      "# operators' tokens\n"
      "\n"
      "  alpha-1  \r\n"
      "!beta-2\n"
      "! gamma-3\n"
      "alpha-1\n");  // listed twice: one entry
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.enabled(), 1u);
  EXPECT_EQ(store.check("alpha-1").status, Status::kEnabled);
  EXPECT_EQ(store.check("beta-2").status, Status::kDisabled);
  EXPECT_EQ(store.check("gamma-3").status, Status::kDisabled);
  // Lookups need the exact token; a prefix, the empty string or a comment line are kUnknown.
  EXPECT_EQ(store.check("alpha-").status, Status::kUnknown);
  EXPECT_EQ(store.check("").status, Status::kUnknown);
  EXPECT_EQ(store.check("# operators' tokens").status, Status::kUnknown);
}

// The owner is 64 characters, the same on every check, and does not contain the token text.
// owner_enabled answers by owner alone.
TEST(Tokens, OwnerIsADigestNotTheToken) {
  auto [store, err] = TokenStore::parse("s3cret-token\n!other\n");
  ASSERT_FALSE(err);
  const auto m = store.check("s3cret-token");
  EXPECT_EQ(m.owner.size(), 64u);
  EXPECT_EQ(m.owner.find("s3cret"), std::string::npos);
  EXPECT_EQ(m.owner, store.check("s3cret-token").owner);
  EXPECT_TRUE(store.owner_enabled(m.owner));
  EXPECT_FALSE(store.owner_enabled(store.check("other").owner));
}

// The error reports the line number but not the line's text, so a malformed line cannot echo a
// secret. A lone "!" with no token is also an error.
TEST(Tokens, BadLinesNameTheLineNotTheToken) {
  auto [store, err] = TokenStore::parse("good\nhas space-secret\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "line 2: white space inside a token");
  auto [s2, err2] = TokenStore::parse("!\n");
  EXPECT_TRUE(err2);
}

TEST(Tokens, ListFromEnvironmentAndMerge) {
  // from_list splits on commas and white space, including tabs, and skips empty items such as
  // ",,".
  auto [env, err] = TokenStore::from_list(" a1, b2 ,,!c3\td4 ");
  ASSERT_FALSE(err);
  EXPECT_EQ(env.size(), 4u);
  EXPECT_EQ(env.check("c3").status, Status::kDisabled);
  EXPECT_EQ(env.check("d4").status, Status::kEnabled);

  auto [file, ferr] = TokenStore::parse("a1\nz9\n");
  ASSERT_FALSE(ferr);
  auto [off, oerr] = TokenStore::from_list("!a1");
  ASSERT_FALSE(oerr);
  // The merged-in store's state for a shared token wins ("a1" becomes disabled), and shared tokens
  // are not counted twice.
  file.merge(off);
  EXPECT_EQ(file.size(), 2u);
  EXPECT_EQ(file.check("a1").status, Status::kDisabled);
  EXPECT_EQ(file.check("z9").status, Status::kEnabled);
}

TEST(Tokens, LoadMissingFile) {
  testkit::TempDir dir;
  auto [store, err] = TokenStore::load(dir.file("nope"));
  ASSERT_TRUE(err);
  // The message must name the failed step "read tokens file".
  EXPECT_NE(err.message().find("read tokens file"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace gorv::server
