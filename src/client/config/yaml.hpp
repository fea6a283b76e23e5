// The YAML form of the configuration record: the writer's choice of scalar style and the
// reader's rules. Kept apart from the file handling so both can be table-tested on texts.
#pragma once

#include "base/error.hpp"
#include "client/config/config.hpp"

#include <string>
#include <string_view>

namespace gorv::client::config {

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// Whether a YAML reader would take v, written plain, as something other than text: an integer
// (decimal, 0x, 0o, leading 0, 0b; sign and underscores allowed), a float (.inf and .nan too),
// a boolean or null in any usual spelling (the old y/n/yes/no/on/off words included), a date or
// timestamp, the merge key "<<", or a base-60 number.
bool resolves_as_non_text(std::string_view v);

// The style a value is written in: a literal block for text with line breaks (double quotes
// when a block cannot hold it), double quotes for text that would read as another type, plain
// where plain can hold it, else single quotes, else double quotes.
ScalarStyle scalar_style(std::string_view v);

// The file's text for a record: "server: ...\ntoken: ...\n", "{}\n" when both are empty.
base::Result<std::string> encode(const File& f);

// Reads a record from the file's text (the first document only). Fails on invalid YAML, a top
// level that is not a mapping (or null), a duplicate top-level key, or a server or token value
// that is a sequence or a mapping.
base::Result<File> decode(std::string_view text);

}  // namespace gorv::client::config
