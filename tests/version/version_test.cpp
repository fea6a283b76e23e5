#include "version/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gorv::version {
namespace {

struct CompareCase {
  std::string a;
  std::string b;
  int want;
};

TEST(Compare, Table) {
  const CompareCase cases[] = {
      {"v0.2.0", "v0.3.0", -1},          // second part 2 < 3
      {"0.2.0", "v0.2.0", 0},            // leading v removed
      {"1.10.0", "1.9.0", 1},            // numbers, not text
      {"1.2", "1.2.0", 0},               // missing part is 0
      {"1.2.3.4", "1.2.3", 0},           // fourth piece ignored
      {"1.2.3-rc.1", "1.2.3", -1},       // suffixed ranks below the release
      {"1.2.3", "1.2.3-rc.1", 1},
      {"1.2.3-rc.10", "1.2.3-rc.9", -1},  // suffixes compare as whole texts
      {"1.2.3-beta", "1.2.3-alpha", 1},
      {"1.2.3-RC1", "1.2.3-alpha", -1},  // upper case before lower case
      {"1.2.3+build.5", "1.2.3", -1},    // "+" starts a suffix too
      {"1.2.3-", "1.2.3", 0},            // empty suffix is no suffix
      {"dev", "0.0.0", 0},
      {"", "v0.0.0", 0},
      {"1.x.3", "1.0.3", 0},             // non-numeric piece is 0
      {" v1.2.3 ", "1.2.3", 0},          // trimmed before the v goes
      {"V1.2.3", "1.2.3", -1},           // V1 is not numeric
      {"01.2.3", "1.2.3", 0},
      {"1..2", "1.0.2", 0},
      {"+1.2.3", "0.0.0", -1},           // empty numeric text, suffix 1.2.3
      {"99999999999999999999.0.0", "0.0.0", 0},  // too large for 64 bits
      {"9223372036854775807.0.0", "9223372036854775806.0.0", 1},  // the largest that fits
      {"1.2.3-\xc3\xa9", "1.2.3-z", 1},  // bytes compare unsigned
      {"\t1.2.3\xe2\x80\x83", "1.2.3", 0},  // Unicode white space (em space) trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << "Compare(\"" << c.a << "\", \"" << c.b << "\")";
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << "Compare(\"" << c.b << "\", \"" << c.a << "\")";
  }
}

TEST(Parse, SplitsPartsAndSuffix) {
  struct Case {
    std::string text;
    Parsed want;
  };
  const Case cases[] = {
      {"v1.2.3", {1, 2, 3, ""}},
      {"1.2.3-rc.1+meta-x", {1, 2, 3, "rc.1+meta-x"}},  // the first of "-" or "+" cuts
      {"1.2+b-c", {1, 2, 0, "b-c"}},
      {"vv1.2.3", {0, 2, 3, ""}},  // only one v is removed
      {"v", {0, 0, 0, ""}},
      {"-1.2.3", {0, 0, 0, "1.2.3"}},
      {"1.-2.3", {1, 0, 0, "2.3"}},
      {" dev ", {0, 0, 0, ""}},
      {"1.2.3.x.y", {1, 2, 3, ""}},
      {"1.+2", {1, 0, 0, "2"}},
  };
  for (const auto& c : cases) {
    const Parsed got = parse(c.text);
    EXPECT_EQ(got, c.want) << "parse(\"" << c.text << "\") = " << got.major << "." << got.minor << "."
                           << got.patch << " suffix \"" << got.suffix << "\"";
  }
}

TEST(HasUpdate, Table) {
  struct Case {
    std::string current;
    std::string latest;
    bool want;
  };
  const Case cases[] = {
      {"v0.2.0", "v0.3.0", true},
      {"v0.2.0", "v0.2.1-rc.1", true},
      {"v0.2.0-rc.1", "v0.2.0", true},
      {"v0.2.0", "v0.2.0", false},
      {"v0.3.0", "v0.2.0", false},
      {"v0.2.0", "", false},
      {"dev", "v9.9.9", false},
      {"", "v1.0.0", false},
      {"0123456789ab-dirty", "v1.0.0", false},  // a revision identifier has no dot
      {"v1", "v2", false},
      {"v0.2.0", "not a version", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasUpdate(c.current, c.latest), c.want)
        << "HasUpdate(\"" << c.current << "\", \"" << c.latest << "\")";
  }
}

}  // namespace
}  // namespace gorv::version
