#include "buildinfo/buildinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace gorv::buildinfo {
namespace {

const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

TEST(Version, FromStampAndMetadata) {
  struct Case {
    std::string stamped;
    std::string revision;
    std::string modified;
    std::string want;
  };
  const Case cases[] = {
      {"v0.2.0", kRevision, "true", "v0.2.0"},  // a stamp wins whatever the metadata says
      {"v0.2.0", "", "", "v0.2.0"},
      {" dev", kRevision, "true", " dev"},      // not exactly "dev": returned unchanged
      {"anything", "", "", "anything"},         // no check of the stamp's form
      {"", kRevision, "true", "0123456789ab-dirty"},
      {"dev", kRevision, "true", "0123456789ab-dirty"},
      {"dev", kRevision, "", "0123456789ab"},
      {"dev", kRevision, "false", "0123456789ab"},
      {"dev", kRevision, "TRUE", "0123456789ab"},  // only exactly "true" marks it modified
      {"dev", kRevision, "true ", "0123456789ab"},
      {"", "abc123", "", "abc123"},              // shorter than 12: whole
      {"", "abc123", "true", "abc123-dirty"},
      {"", "0123456789ab", "", "0123456789ab"},  // exactly 12
      {"", "", "", "dev"},
      {"dev", "", "true", "dev"},                // the marker alone gives nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Version(c.stamped, c.revision, c.modified), c.want)
        << "stamped \"" << c.stamped << "\" revision \"" << c.revision << "\" modified \"" << c.modified << "\"";
  }
}

// What configure recorded is well formed, and the one-argument form uses it.
TEST(Version, RecordedMetadata) {
  const std::string rev(Revision());
  EXPECT_TRUE(rev.empty() || (rev.size() >= 7 && std::all_of(rev.begin(), rev.end(), [](char c) {
                                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                              })))
      << rev;
  EXPECT_TRUE(Modified().empty() || Modified() == "true") << Modified();
  EXPECT_FALSE(StampedVersion().empty());
  EXPECT_EQ(Version(StampedVersion()), Version(StampedVersion(), Revision(), Modified()));
  EXPECT_EQ(Version("dev"), Version("dev", Revision(), Modified()));
}

}  // namespace
}  // namespace gorv::buildinfo
