// Shows a Message as its JSON text in test failures.
#pragma once

#include "protocol/message.hpp"

#include <ostream>

namespace gorv::protocol {

inline void PrintTo(const Message& m, std::ostream* os) { *os << Encode(m); }

}  // namespace gorv::protocol
