/*
 * Picks the program's version text. The one-argument form reads the recorded revision and
 * modification flag, then hands them to the three-argument form, which makes every choice.
 */
#include "buildinfo/buildinfo.hpp"

namespace gorv::buildinfo {

std::string Version(std::string_view stamped) { return Version(stamped, Revision(), Modified()); }

std::string Version(std::string_view stamped, std::string_view revision, std::string_view modified) {
  if (!stamped.empty() && stamped != "dev") return std::string(stamped);
  if (revision.empty()) return "dev";
  std::string v(revision.substr(0, 12));
  if (modified == "true") v += "-dirty";
  return v;
}

}  // namespace gorv::buildinfo
