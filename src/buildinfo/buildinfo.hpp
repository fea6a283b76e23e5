// The program's own version text, from the stamped release and the build's source metadata.
#pragma once

#include <string>
#include <string_view>

namespace gorv::buildinfo {

// What the build recorded at configure time; each may be empty.
std::string_view StampedVersion();  // the release text stamped into the build ("v0.2.0")
std::string_view Revision();        // the source revision of a git checkout
std::string_view Modified();        // "true" when the checkout had changes

// The program's version: the stamped text unless it is empty or "dev", else the first 12
// characters of the recorded revision (with "-dirty" when modified), else "dev".
std::string Version(std::string_view stamped);

// The same with the metadata given; modified counts only when it is exactly "true".
std::string Version(std::string_view stamped, std::string_view revision, std::string_view modified);

}  // namespace gorv::buildinfo
