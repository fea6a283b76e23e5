/*
 * Turns the configuration record into YAML text and back, with libyaml doing the low-level work.
 * Writing: encode sends stream, document and mapping events to an Emitter, which gathers libyaml's
 * output in a string. For each value, scalar_style chooses a style, using the plain-scalar
 * resolvers so that a value that would read back as a number, boolean, null or timestamp is
 * quoted. Astral swaps characters beyond U+FFFF out before writing and back afterwards. Reading:
 * Decoder pulls events one at a time from a Parser, which holds at most one event. It requires a
 * top-level mapping, rejects duplicate scalar keys, resolves aliases through remembered anchors
 * and keeps only the server and token texts.
 */
#include "client/config/yaml.hpp"

#include "base/text.hpp"

#include <yaml.h>

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>

namespace gorv::client::config {

namespace {

// --- what a plain scalar would resolve to ---

// A cursor over a candidate plain scalar.
struct Cursor {
  std::string_view s;
  // Index of the next unread character. It never passes s.size(), because every step forward first
  // checks the bound.
  std::size_t i = 0;

  // Callers finish with this to require that the pattern matched the whole value, not just a
  // prefix of it.
  bool done() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  bool eat_sign() { return eat('+') || eat('-'); }
  // Consumes characters from set; returns how many.
  std::size_t eat_all(std::string_view set, std::size_t max = std::string_view::npos) {
    std::size_t n = 0;
    while (i < s.size() && n < max && set.find(s[i]) != std::string_view::npos) ++i, ++n;
    return n;
  }
  std::size_t eat_digits(std::size_t max = std::string_view::npos) { return eat_all("0123456789", max); }
};

constexpr std::string_view kDigitsUnderscore = "0123456789_";

// Walks "0x1F" as: '0', then 'x' picks the hex digit set, two digits are consumed and the cursor
// is done, so the result is true. "0x" alone consumes no digits and is false.
bool is_int(std::string_view v) {
  Cursor c{v};
  c.eat_sign();
  const std::size_t start = c.i;
  if (c.eat('0')) {
    std::string_view digits;
    if (c.eat('x')) {
      digits = "0123456789abcdefABCDEF_";
    } else if (c.eat('o')) {
      digits = "01234567_";
    } else if (c.eat('b')) {
      digits = "01_";
    }
    // A prefix must be followed by at least one digit from its set and nothing else, so "0x1g" is
    // not an integer.
    if (!digits.empty()) return c.eat_all(digits) > 0 && c.done();
    // Rewinding to just after the sign lets a "0" with no prefix letter, as in "0" or "017", be
    // read again by the decimal rule.
    c.i = start;
  }
  // Decimal, and octal with a leading zero.
  return c.eat_digits(1) == 1 && (c.eat_all(kDigitsUnderscore), c.done());
}

// Plain integers such as "12" also pass here, which is harmless because both answers mean the
// value is not text.
bool is_float(std::string_view v) {
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return true;
  Cursor c{v};
  c.eat_sign();
  if (c.eat('.')) {
    // The rest after the sign and dot, so "-.inf" and "+.Inf" count as floats too.
    const std::string_view rest = v.substr(c.i);
    if (rest == "inf" || rest == "Inf" || rest == "INF") return true;
    if (c.eat_digits(1) != 1) return false;
    c.eat_all(kDigitsUnderscore);
  } else {
    if (c.eat_digits(1) != 1) return false;
    c.eat_all(kDigitsUnderscore);
    // The fraction may be empty, so "1." counts as a float.
    if (c.eat('.')) c.eat_all(kDigitsUnderscore);
  }
  if (c.eat('e') || c.eat('E')) {
    c.eat_sign();
    // An exponent needs at least one digit: "1e" and "1e+" are not floats.
    if (c.eat_digits() == 0) return false;
  }
  return c.done();
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool is_base60(std::string_view v) {
  Cursor c{v};
  c.eat_sign();
  if (c.eat_digits(1) != 1) return false;
  c.eat_all(kDigitsUnderscore);
  int groups = 0;
  while (c.eat(':')) {
    // One digit, or two when the first is 0-5.
    if (c.eat_all("012345", 1) == 1) {
      c.eat_digits(1);
    } else if (c.eat_digits(1) != 1) {
      return false;
    }
    ++groups;
  }
  // A bare number such as "12" has no groups and is left to is_int.
  if (groups == 0) return false;
  if (c.eat('.')) c.eat_all(kDigitsUnderscore);
  return c.done();
}

// yyyy-m-d, optionally followed by a time of day ("T", "t" or blanks, h:mm:ss, a fraction) and
// a zone (blanks allowed before "Z" or +h, +hh:mm).
bool is_timestamp(std::string_view v) {
  Cursor c{v};
  if (c.eat_digits(4) != 4 || !c.eat('-')) return false;
  // Month and day take one or two digits, while minutes and seconds below need exactly two.
  if (c.eat_digits(2) == 0 || !c.eat('-')) return false;
  if (c.eat_digits(2) == 0) return false;
  if (c.done()) return true;
  // The date and time are separated by "T", "t", or one or more spaces or tabs.
  if (!c.eat('T') && !c.eat('t') && c.eat_all(" \t") == 0) return false;
  if (c.eat_digits(2) == 0 || !c.eat(':')) return false;
  if (c.eat_digits(2) != 2 || !c.eat(':')) return false;
  if (c.eat_digits(2) != 2) return false;
  // The fraction after the dot may be empty.
  if (c.eat('.')) c.eat_digits();
  // Blanks are consumed only if a zone follows them. Otherwise the cursor goes back here, so
  // trailing blanks make done() fail.
  const std::size_t before_zone = c.i;
  c.eat_all(" \t");
  if (c.eat('Z')) {
  } else if (c.eat_sign()) {
    if (c.eat_digits(2) == 0) return false;
    // The zone hour takes one or two digits. If ":" follows, exactly two minute digits must come
    // after it.
    if (c.eat(':') && c.eat_digits(2) != 2) return false;
  } else {
    c.i = before_zone;
  }
  return c.done();
}

// Null, boolean and merge-key spellings. A value spelled like any of these would read back as
// something other than its text.
bool is_keyword(std::string_view v) {
  static const std::set<std::string_view> kWords = {
      "",     "~",     "null",  "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "<<",
      "y",    "Y",     "n",     "N",    "yes",  "Yes",  "YES",  "no",   "No",    "NO",    "on",    "On",
      "ON",   "off",   "Off",   "OFF",
  };
  return kWords.count(v) > 0;
}

// --- characters ---

// Printable as the YAML writer sees it. Tab and line feed are sorted out by the callers; other
// controls, C1 controls (NEL included), the line and paragraph separators, the byte-order mark
// and the noncharacters are not printable.
bool printable(char32_t c) {
  // U+0085 (NEL) falls inside the C1 range and is rejected here.
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  // This catches the last two code points of every plane, such as U+FFFE and U+1FFFF, because
  // their low 16 bits are FFFE or FFFF.
  return (c & 0xFFFE) != 0xFFFE;
}

// Expects a non-empty value: scalar_style calls it only after resolves_as_non_text, which catches
// the empty value.
bool plain_fits(std::string_view v) {
  if (v.front() == ' ' || v.back() == ' ') return false;
  // A plain scalar cannot start with these characters, since they would open a comment,
  // collection, anchor, alias, tag, block scalar, quote or directive.
  if (std::string_view("#,[]{}&*!|>'\"%@`").find(v.front()) != std::string_view::npos) return false;
  // A lone "-", "?" or ":", or one followed by a space, would read as a sequence entry, a complex
  // key or a value.
  if ((v.front() == '-' || v.front() == '?' || v.front() == ':') && (v.size() == 1 || v[1] == ' ')) return false;
  // Values beginning with these would read as document markers.
  if (v.starts_with("---") || v.starts_with("...")) return false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    // "a: b" and "a:" would read as a key, so they go single-quoted, while "a:b" stays plain. The
    // first character was already checked above.
    if (v[i] == ':' && (i + 1 == v.size() || v[i + 1] == ' ')) return false;
    if (v[i] == '#' && v[i - 1] == ' ') return false;
  }
  return true;
}

}  // namespace

bool resolves_as_non_text(std::string_view v) {
  return is_keyword(v) || is_int(v) || is_float(v) || is_base60(v) || is_timestamp(v);
}

// Example: "abc" is plain, "#x" single-quoted, "yes" and "a\tb" double-quoted, "a\nb" literal, and
// "a \nb" double-quoted.
ScalarStyle scalar_style(std::string_view v) {
  bool line_break = false, tab = false, unprintable = false, blank_before_break = false;
  for (std::size_t i = 0; i < v.size();) {
    const base::Rune r = base::decode_rune(v.substr(i));
    // Bytes that are not valid UTF-8 count as unprintable.
    if (!r.valid) {
      unprintable = true;
    } else if (r.cp == '\n') {
      line_break = true;
      // A space just before a line break rules out a literal block, as does a space at the very
      // end (checked below).
      if (i > 0 && v[i - 1] == ' ') blank_before_break = true;
    } else if (r.cp == '\t') {
      tab = true;
    } else if (!printable(r.cp)) {
      unprintable = true;
    }
    i += r.len;
  }
  // A tab counts as unprintable for a block too: a reader takes a tab at the start of a block
  // line for broken indentation.
  if (line_break) {
    // v is non-empty here because it holds a line break.
    const bool block_fits = !tab && !unprintable && !blank_before_break && v.back() != ' ';
    return block_fits ? ScalarStyle::kLiteral : ScalarStyle::kDoubleQuoted;
  }
  // A value without line breaks is double-quoted when it would resolve as non-text or contains a
  // tab or unprintable character, because only that style can escape such characters.
  if (resolves_as_non_text(v) || tab || unprintable) return ScalarStyle::kDoubleQuoted;
  return plain_fits(v) ? ScalarStyle::kPlain : ScalarStyle::kSingleQuoted;
}

// --- writing ---

namespace {

// Wraps a libyaml emitter whose output is appended to out_. ok_ records whether setup succeeded.
class Emitter {
 public:
  Emitter() {
    ok_ = yaml_emitter_initialize(&e_) != 0;
    if (!ok_) return;
    // libyaml keeps the address of out_. Copying is deleted (and moving with it), so that address
    // stays valid for the emitter's whole life.
    yaml_emitter_set_output(&e_, &Emitter::collect, &out_);
    // Non-ASCII characters are written as they are rather than escaped.
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_indent(&e_, 4);
    yaml_emitter_set_width(&e_, -1);  // never fold long values
    // Line breaks are written as "\n" only.
    yaml_emitter_set_break(&e_, YAML_LN_BREAK);
  }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&e_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Emits an event made by init (a yaml_*_event_initialize call returning 0 on failure).
  template <class Init>
  base::Error emit(Init&& init) {
    // After a failed setup every emit fails the same way, so encode stops at the first one.
    if (!ok_) return base::make_error("yaml: cannot set up the writer");
    yaml_event_t ev;
    if (!init(&ev)) return base::make_error("yaml: text is not valid UTF-8");
    // The problem text comes from the emitter's own error state.
    if (!yaml_emitter_emit(&e_, &ev)) {  // takes the event, also on failure
      return base::make_error(fmt::format("yaml: {}", e_.problem != nullptr ? e_.problem : "write failed"));
    }
    return base::Error();
  }

  std::string& out() { return out_; }

 private:
  // Returning 1 tells libyaml the write succeeded.
  static int collect(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  yaml_emitter_t e_;
  bool ok_ = false;
  std::string out_;
};

yaml_scalar_style_t to_libyaml(ScalarStyle s) {
  switch (s) {
    case ScalarStyle::kPlain: return YAML_PLAIN_SCALAR_STYLE;
    case ScalarStyle::kSingleQuoted: return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::kDoubleQuoted: return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::kLiteral: return YAML_LITERAL_SCALAR_STYLE;
  }
  // Reached only for a value outside the enumeration.
  return YAML_ANY_SCALAR_STYLE;
}

// libyaml counts every character beyond U+FFFF as unprintable and would escape it, or refuse
// the chosen style for it. Such characters are swapped for private-use stand-ins from the BMP
// that occur in neither value while the writer runs, and swapped back in its output. A stand-in
// has the same properties for the style analysis: printable, not a blank, not an indicator.
class Astral {
 public:
  explicit Astral(const File& f) {
    for (const std::string* v : {&f.Server, &f.Token}) {
      for (std::string_view s = *v; !s.empty();) {
        const base::Rune r = base::decode_rune(s);
        if (r.valid) used_.insert(r.cp);
        s.remove_prefix(r.len);
      }
    }
  }

  std::string hide(std::string_view v) {
    std::string out;
    for (std::string_view s = v; !s.empty();) {
      const base::Rune r = base::decode_rune(s);
      // Astral characters that are not printable are left as they are, for the writer to escape.
      if (r.valid && r.cp > 0xFFFF && printable(r.cp)) {
        if (auto stand_in = stand_in_for(r.cp)) {
          base::append_utf8(out, *stand_in);
          s.remove_prefix(r.len);
          continue;
        }
      }
      out.append(s.substr(0, r.len));
      s.remove_prefix(r.len);
    }
    return out;
  }

  std::string restore(std::string_view text) const {
    if (back_.empty()) return std::string(text);
    std::string out;
    for (std::string_view s = text; !s.empty();) {
      const base::Rune r = base::decode_rune(s);
      const auto it = r.valid ? back_.find(r.cp) : back_.end();
      if (it != back_.end()) {
        base::append_utf8(out, it->second);
      } else {
        out.append(s.substr(0, r.len));
      }
      s.remove_prefix(r.len);
    }
    return out;
  }

 private:
  std::optional<char32_t> stand_in_for(char32_t cp) {
    if (const auto it = to_.find(cp); it != to_.end()) return it->second;
    while (next_ <= 0xF8FF && used_.count(next_) > 0) ++next_;
    if (next_ > 0xF8FF) return std::nullopt;  // out of stand-ins: leave it to the writer
    to_[cp] = next_;
    back_[next_] = cp;
    // Hands out next_, then moves past it.
    return next_++;
  }

  std::set<char32_t> used_;
  std::map<char32_t, char32_t> to_, back_;
  char32_t next_ = 0xE000;
};

}  // namespace

// Emits stream start, document start, one block mapping, its key-value pairs, then the closing
// events; the first error stops everything after it.
base::Result<std::string> encode(const File& f) {
  Astral astral(f);
  Emitter em;
  base::Error err = em.emit([](yaml_event_t* ev) { return yaml_stream_start_event_initialize(ev, YAML_UTF8_ENCODING); });
  if (!err) {
    // The last argument marks the document start as implicit, so no "---" line is written.
    err = em.emit([](yaml_event_t* ev) { return yaml_document_start_event_initialize(ev, nullptr, nullptr, nullptr, 1); });
  }
  if (!err) {
    err = em.emit([](yaml_event_t* ev) {
      return yaml_mapping_start_event_initialize(ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    });
  }
  // Both implicit flags are set, so no tag is written. text must live until emit returns; the
  // string hide returns is a temporary that lasts through the full call.
  const auto scalar = [&](std::string_view text, ScalarStyle style) {
    return em.emit([&](yaml_event_t* ev) {
      return yaml_scalar_event_initialize(ev, nullptr, nullptr,
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                          static_cast<int>(text.size()), 1, 1, to_libyaml(style));
    });
  };
  // Keys are written in a fixed order, server then token. Empty values are left out entirely.
  for (const auto& [key, value] : {std::pair{"server", &f.Server}, std::pair{"token", &f.Token}}) {
    if (err || value->empty()) continue;
    err = scalar(key, ScalarStyle::kPlain);
    if (!err) err = scalar(astral.hide(*value), scalar_style(*value));
    // Puts the key in front of the error, as in "token: yaml: text is not valid UTF-8".
    if (err) err = base::errorf("{}: {}", key, err);
  }
  if (!err) err = em.emit([](yaml_event_t* ev) { return yaml_mapping_end_event_initialize(ev); });
  if (!err) err = em.emit([](yaml_event_t* ev) { return yaml_document_end_event_initialize(ev, 1); });
  if (!err) err = em.emit([](yaml_event_t* ev) { return yaml_stream_end_event_initialize(ev); });
  if (err) return {{}, err};
  std::string& out = em.out();
  // After a block that keeps its trailing line breaks the writer ends the document with "...";
  // the file holds one document, so the end of the file ends it just as well.
  if (out.ends_with("\n...\n")) out.resize(out.size() - 4);
  return {astral.restore(out), base::Error()};
}

// --- reading ---

namespace {

// Holds at most one event at a time; has_ tells whether ev_ must be freed before it is reused or
// on destruction.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (ok_) {
      // libyaml reads from text in place, so text must outlive the parser. decode's argument does,
      // because the Decoder is a temporary inside that call.
      yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~Parser() {
    clear();
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Reads the next event into ev().
  base::Error next() {
    // The previous event is freed first, so after a failure no event is held and has_ stays false.
    clear();
    if (!ok_) return base::make_error("yaml: cannot set up the reader");
    if (!yaml_parser_parse(&p_, &ev_)) return parse_error();
    has_ = true;
    return base::Error();
  }
  const yaml_event_t& ev() const { return ev_; }
  yaml_event_type_t type() const { return ev_.type; }
  // libyaml marks count lines from zero; adding one gives the number a person sees.
  std::size_t line() const { return ev_.start_mark.line + 1; }

 private:
  void clear() {
    if (has_) yaml_event_delete(&ev_);
    has_ = false;
  }
  base::Error parse_error() const {
    const char* problem = p_.problem != nullptr ? p_.problem : "invalid YAML";
    // Reader errors, such as bad encoding, are reported by byte offset instead of line.
    if (p_.error == YAML_READER_ERROR) {
      return base::make_error(fmt::format("yaml: {} at byte {}", problem, p_.problem_offset));
    }
    return base::make_error(fmt::format("yaml: line {}: {}", p_.problem_mark.line + 1, problem));
  }

  yaml_parser_t p_;
  yaml_event_t ev_{};
  bool ok_ = false;
  bool has_ = false;
};

std::string scalar_text(const yaml_event_t& ev) {
  // Uses the length rather than a terminator, because a quoted scalar may contain NUL characters.
  return std::string(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
}

bool scalar_is_null(const yaml_event_t& ev) {
  // An explicit tag decides on its own: "!!str null" is text, and only the null tag makes a null.
  if (ev.data.scalar.tag != nullptr) {
    return std::strcmp(reinterpret_cast<const char*>(ev.data.scalar.tag), YAML_NULL_TAG) == 0;
  }
  // Quoted scalars are always text, so "'null'" keeps its four letters.
  if (ev.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const std::string_view v(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
  // An empty plain value, as in "token:" with nothing after it, is null.
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

const char* anchor_of(const yaml_event_t& ev) {
  const yaml_char_t* a = nullptr;
  switch (ev.type) {
    case YAML_SCALAR_EVENT: a = ev.data.scalar.anchor; break;
    case YAML_SEQUENCE_START_EVENT: a = ev.data.sequence_start.anchor; break;
    case YAML_MAPPING_START_EVENT: a = ev.data.mapping_start.anchor; break;
    default: break;
  }
  // Null when the event has no anchor, or is a kind that cannot carry one.
  return reinterpret_cast<const char*>(a);
}

// A node's value as far as the record cares: a text, null, or a collection.
struct Node {
  // text also holds a null scalar's spelling, such as "~"; duplicate keys are checked by comparing
  // that text.
  enum Kind { kText, kNull, kSequence, kMapping } kind = kNull;
  std::string text;
};

const char* kind_name(Node::Kind k) {
  switch (k) {
    case Node::kText: return "a text";
    case Node::kNull: return "null";
    case Node::kSequence: return "a sequence";
    case Node::kMapping: return "a mapping";
  }
  return "?";
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : p_(text) {}

  base::Result<File> run() {
    if (base::Error err = p_.next()) return {{}, err};  // stream start
    if (base::Error err = p_.next()) return {{}, err};
    // A stream with no document gives an empty record and no error.
    if (p_.type() == YAML_STREAM_END_EVENT) return {};  // no document: empty, or comments only
    if (base::Error err = p_.next()) return {{}, err};  // the top node
    File f;
    // The line is taken before node_here moves past the top node.
    const std::size_t top_line = p_.line();
    if (p_.type() == YAML_MAPPING_START_EVENT) {
      // Remembers the top mapping under its anchor, if it has one, so a later alias to it
      // resolves.
      remember(Node{Node::kMapping, {}});
      if (base::Error err = mapping(f)) return {{}, err};
    } else {
      // A null top node, as in a document holding only "~", gives an empty record. A text fails
      // with "the top level must be a mapping, not a text".
      auto [node, err] = node_here();
      if (err) return {{}, err};
      if (node.kind != Node::kNull) {
        return {{}, failf(top_line, "the top level must be a mapping, not {}", kind_name(node.kind))};
      }
    }
    // The rest of the first document must be well formed too; later documents are not read.
    if (base::Error err = p_.next()) return {{}, err};
    return {std::move(f), base::Error()};
  }

 private:
  template <class... Args>
  static base::Error failf(std::size_t line, fmt::format_string<Args...> format, Args&&... args) {
    return base::make_error(fmt::format("yaml: line {}: {}", line, fmt::format(format, std::forward<Args>(args)...)));
  }

  // The top-level mapping, its start just read.
  base::Error mapping(File& f) {
    // Keys compare by their text as written, so "server" and "'server'" collide, while "~" and
    // "null" do not. Collection keys are not checked.
    std::map<std::string, std::size_t> seen;  // key -> line
    for (;;) {
      if (base::Error err = p_.next()) return err;
      if (p_.type() == YAML_MAPPING_END_EVENT) return base::Error();
      const std::size_t key_line = p_.line();
      auto [key, kerr] = node_here();
      if (kerr) return kerr;
      const bool scalar_key = key.kind == Node::kText || key.kind == Node::kNull;
      if (scalar_key) {
        const auto [it, fresh] = seen.emplace(key.text, key_line);
        if (!fresh) {
          return failf(key_line, "key {} already defined at line {}", base::quote(key.text), it->second);
        }
      }
      if (base::Error err = p_.next()) return err;
      const std::size_t value_line = p_.line();
      auto [value, verr] = node_here();
      if (verr) return verr;
      // Values of other keys, and of null or collection keys, are still read in full, so their
      // errors and anchors count, but they are otherwise ignored.
      if (!scalar_key || key.kind == Node::kNull || (key.text != "server" && key.text != "token")) continue;
      if (value.kind == Node::kSequence || value.kind == Node::kMapping) {
        return failf(value_line, "{} must be a text, not {}", key.text, kind_name(value.kind));
      }
      (key.text == "server" ? f.Server : f.Token) = value.kind == Node::kText ? value.text : std::string();
    }
  }

  // Reads the node whose first event is the current one, through its end; collections are
  // skipped, aliases resolved.
  base::Result<Node> node_here() {
    switch (p_.type()) {
      case YAML_SCALAR_EVENT: {
        // The node is remembered right after it is built, so an anchor on this scalar refers to
        // it.
        Node n{scalar_is_null(p_.ev()) ? Node::kNull : Node::kText, scalar_text(p_.ev())};
        remember(n);
        return {std::move(n), base::Error()};
      }
      case YAML_ALIAS_EVENT: {
        const std::string name(reinterpret_cast<const char*>(p_.ev().data.alias.anchor));
        const auto it = anchors_.find(name);
        // Fails for an alias whose anchor has not appeared earlier in the stream.
        if (it == anchors_.end()) return {{}, failf(p_.line(), "unknown anchor {}", base::quote(name))};
        // Returns a copy of the remembered node without reading any further events.
        return {it->second, base::Error()};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        Node n{p_.type() == YAML_SEQUENCE_START_EVENT ? Node::kSequence : Node::kMapping, {}};
        remember(n);
        // depth counts open collections. The loop stops on the matching end event, which is left
        // as the current one. Anchored nodes inside are remembered by kind, or by text for
        // scalars; aliases inside are skipped.
        for (int depth = 1; depth > 0;) {
          if (base::Error err = p_.next()) return {{}, err};
          switch (p_.type()) {
            case YAML_SEQUENCE_START_EVENT:
              remember(Node{Node::kSequence, {}});
              ++depth;
              break;
            case YAML_MAPPING_START_EVENT:
              remember(Node{Node::kMapping, {}});
              ++depth;
              break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: --depth; break;
            case YAML_SCALAR_EVENT:
              remember(Node{scalar_is_null(p_.ev()) ? Node::kNull : Node::kText, scalar_text(p_.ev())});
              break;
            default: break;
          }
        }
        return {std::move(n), base::Error()};
      }
      // Any other event where a node should start is an error.
      default: return {{}, failf(p_.line(), "unexpected event")};
    }
  }

  void remember(const Node& n) {
    // A later anchor with the same name replaces the earlier one, so an alias refers to the most
    // recent node with that anchor.
    if (const char* a = anchor_of(p_.ev())) anchors_[a] = n;
  }

  Parser p_;
  // Maps each anchor name to the node it was last attached to.
  std::map<std::string, Node> anchors_;
};

}  // namespace

// The Decoder lives only for this call, and text outlives it.
base::Result<File> decode(std::string_view text) { return Decoder(text).run(); }

}  // namespace gorv::client::config
