/*
 * Caches the version text from the build's stamp in a function-local static that is computed on
 * the first call.
 */
#include "cmd/gorv/program.hpp"

#include "buildinfo/buildinfo.hpp"

namespace gorv::cmd {

const std::string& programVersion() {
  static const std::string version = buildinfo::Version(buildinfo::StampedVersion());
  return version;
}

}  // namespace gorv::cmd
