// Command-line flags, shared by the commands of gorv and by gorv-server.
//
// A FlagSet holds typed flags (text and boolean) bound to the caller's variables. Parsing
// follows the usual single-dash/double-dash conventions:
//
//   -name value   -name=value   --name value   --name=value   -bool   -bool=false
//
// "--" ends the flags; "-h", "-help", "--h" and "--help" ask for help. Errors are returned,
// never turned into an exit: the message and the usage listing go to the set's writer, and the
// help request comes back as ErrHelp, which the caller turns into a successful exit.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gorv::base {

// Returned by a parse that met a help flag; the usage listing has been written already.
extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // name appears in the usage listing ("Usage of <name>:"); out receives error messages and the
  // listing (standard error in the programs).
  FlagSet(std::string name, Writer& out) : name_(std::move(name)), out_(&out) {}

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag that takes a text value, stored in *target, which is set to def now.
  // Several names may share one target (a long name and its shorthand): the last one given on
  // the command line wins.
  void text(std::string* target, std::string name, std::string def, std::string help);
  // Defines a boolean flag; it takes no separate argument, only an optional "=value".
  void boolean(bool* target, std::string name, bool def, std::string help);

  // One parsing pass: reads flags from the front of args and stops at the first argument that
  // is not a flag, or after "--". What was not read is available from rest().
  Error parse(const std::vector<std::string>& args);
  const std::vector<std::string>& rest() const { return rest_; }

  // The usage listing, flags in byte order of their names.
  std::string usage() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string help;
    std::string def;  // as shown in the listing; empty shows no default
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };

  Error fail(std::string message);

  std::string name_;
  Writer* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// Parses args with fs in passes so that flags may stand before, between and after positional
// arguments; returns the positional arguments in order. After "--" only the argument right after
// it is kept from being read as a flag, since a fresh pass starts behind every positional one.
Result<std::vector<std::string>> parseInterspersed(FlagSet& fs, std::vector<std::string> args);

}  // namespace gorv::base
