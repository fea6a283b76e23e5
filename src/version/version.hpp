// Version texts: ranking two of them, and whether the server announced a newer release.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gorv::version {

// A version text taken apart: three numeric parts (a missing or unreadable part is 0) and the
// text after the first "-" or "+".
struct Parsed {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::string suffix;

  bool operator==(const Parsed&) const = default;
};

// Never fails: anything that does not read as a version ranks as 0.0.0 with its suffix.
Parsed parse(std::string_view text);

// -1 when a is older than b, 0 when they rank equal, +1 when a is newer.
int Compare(std::string_view a, std::string_view b);

// Whether latest is newer than current. A current without a dot (a development build or a
// revision identifier) never reports an update.
bool HasUpdate(std::string_view current, std::string_view latest);

}  // namespace gorv::version
