/*
 * Binds named flags to caller variables and reads them from the front of an argument list. text
 * and boolean store each flag in a name-ordered map and write the default into the target at once.
 * parse writes values through the stored pointers and keeps the unread tail in rest_. Every
 * failure except help goes through fail, which writes the message and the listing.
 * parseInterspersed repeats parse, taking one positional argument off rest each time.
 */
#include "base/flags.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace gorv::base {

const Error ErrHelp = make_error("flag: help requested");

namespace {

// The accepted spellings of a boolean value.
bool parse_bool(std::string_view v, bool& out) {
  // Only these exact spellings count; "yes" or "TrUe" makes parse report an invalid boolean value.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::text(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  // Assigning through operator[] means a name defined twice keeps only its last definition.
  flags_[std::move(name)] = Flag{std::move(help), std::move(def), target, nullptr};
}

void FlagSet::boolean(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  // A false default is stored empty, so the listing shows "(default true)" only for true defaults.
  flags_[std::move(name)] = Flag{std::move(help), def ? "true" : "", nullptr, target};
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.text != nullptr) out += " string";
    out += "\n    \t" + f.help;
    // Text defaults are quoted: a default of :80 lists as (default ":80").
    if (!f.def.empty()) out += " (default " + (f.text != nullptr ? quote(f.def) : f.def) + ")";
    out += "\n";
  }
  return out;
}

Error FlagSet::fail(std::string message) {
  (void)out_->write(message + "\n");
  (void)out_->write(usage());
  return make_error(std::move(message));
}

Error FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  Error err;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag (a lone "-" included)
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects "---x", "-=v" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = fail("bad flag syntax: " + arg);
      break;
    }
    ++i;
    std::string_view value;
    bool has_value = false;
    // Only the first '=' splits, so -opt=a=b sets opt to "a=b".
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised only when no flag of that name is defined.
      if (name == "h" || name == "help") {
        (void)out_->write(usage());
        err = ErrHelp;
      } else {
        err = fail(fmt::format("flag provided but not defined: -{}", name));
      }
      break;
    }
    const Flag& f = it->second;
    if (f.boolean != nullptr) {
      bool b = true;
      if (has_value && !parse_bool(value, b)) {
        err = fail(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
        break;
      }
      *f.boolean = b;
      continue;
    }
    // Without '=', the next argument is taken whatever it looks like, so -name -x sets name to
    // "-x".
    if (!has_value) {
      if (i == args.size()) {
        err = fail(fmt::format("flag needs an argument: -{}", name));
        break;
      }
      value = args[i++];
    }
    *f.text = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return err;
}

Result<std::vector<std::string>> parseInterspersed(FlagSet& fs, std::vector<std::string> args) {
  std::vector<std::string> positional;
  for (;;) {
    if (Error err = fs.parse(args)) return {{}, err};
    if (fs.rest().empty()) return {std::move(positional), Error()};
    positional.push_back(fs.rest().front());
    // Drops the positional argument just taken: for "a -v b" the passes yield "a", then set -v and
    // yield "b", then end on an empty rest.
    args.assign(fs.rest().begin() + 1, fs.rest().end());
  }
}

}  // namespace gorv::base
