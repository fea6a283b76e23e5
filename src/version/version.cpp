/*
 * Turns version texts into three numbers and a suffix, and ranks two texts by them. parse strips
 * spaces and one leading 'v', splits off the suffix at the first '-' or '+', and reads up to three
 * dot-separated pieces through piece_value. Compare ranks two texts by their numbers, then by
 * their suffixes. HasUpdate adds guards for development builds before calling Compare.
 */
#include "version/version.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>

namespace gorv::version {

namespace {

// A piece gives its value only when it is all decimal digits and fits in 64 bits.
std::int64_t piece_value(std::string_view piece) {
  // Checking the digits first keeps a sign out of from_chars, so "-1" or "+1" reads as 0 and never
  // as a negative number.
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // A piece too long for 64 bits gives result_out_of_range and falls back to 0, like any other
  // unreadable piece.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return v;
}

// string::compare may give any negative or positive number; this folds it to -1, 0 or +1.
int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

Parsed parse(std::string_view text) {
  Parsed p;
  text = base::trim_space(text);
  // Only one lowercase 'v' is removed, so "vdev" ranks like "dev" and "V1.2" reads its first piece
  // "V1" as 0.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty() || text == "dev") return p;

  std::string_view numeric = text;
  // The cut is at whichever of '-' or '+' comes first: "1.0+build-1" gives the suffix "build-1",
  // and the suffix does not record which sign began it.
  if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) {
    numeric = text.substr(0, cut);
    p.suffix = std::string(text.substr(cut + 1));
  }

  std::int64_t* parts[] = {&p.major, &p.minor, &p.patch};
  for (std::int64_t* part : parts) {
    auto dot = numeric.find('.');
    *part = piece_value(numeric.substr(0, dot));
    if (dot == std::string_view::npos) break;
    numeric.remove_prefix(dot + 1);
  }
  return p;
}

int Compare(std::string_view a, std::string_view b) {
  const Parsed pa = parse(a);
  const Parsed pb = parse(b);
  const std::int64_t na[] = {pa.major, pa.minor, pa.patch};
  const std::int64_t nb[] = {pb.major, pb.minor, pb.patch};
  for (int i = 0; i < 3; ++i) {
    if (na[i] != nb[i]) return na[i] < nb[i] ? -1 : 1;
  }
  // A release ranks above any suffixed version with the same numbers; suffixes compare as
  // whole texts, byte by byte.
  if (pa.suffix.empty() || pb.suffix.empty()) {
    // Exactly one side is a release here, so that side ranks higher: Compare("1.2.0", "1.2.0-rc1")
    // gives 1.
    return pa.suffix.empty() == pb.suffix.empty() ? 0 : (pa.suffix.empty() ? 1 : -1);
  }
  // Byte order is not numeric order: "rc.10" ranks below "rc.2" because '1' sorts before '2'.
  return sign(pa.suffix.compare(pb.suffix));
}

bool HasUpdate(std::string_view current, std::string_view latest) {
  if (latest.empty()) return false;
  if (current == "dev" || current.empty()) return false;
  // A revision such as "abc123-dirty" has no dot and so never reports an update; "v1.2.3" against
  // "v1.3.0" gives Compare -1, which reports one.
  if (current.find('.') == std::string_view::npos) return false;
  return Compare(current, latest) < 0;
}

}  // namespace gorv::version
