// The JSON line codec of control messages. The encoder is our own: the bytes on the wire are
// fixed (member order, omissions, which characters are escaped and how). The decoder is
// nlohmann's SAX parser fed with a sanitized copy of the line and a handler that assigns
// members in document order.
#include "protocol/message.hpp"

#include "base/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <limits>

namespace gorv::protocol {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// --- encoding ---

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        // Safe to embed in HTML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const base::Rune r = base::decode_rune(s.substr(i));
    if (!r.valid) {
      out += kReplacement;
    } else if (r.cp == 0x2028) {
      out += "\\u2028";  // line and paragraph separators end lines in JavaScript
    } else if (r.cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out.push_back('"');
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
  append_string(out, value);
}

// --- decoding ---

constexpr bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of the four hex digits of a \u escape starting at s[i] (the backslash), or -1.
long escape_value(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!is_hex(s[k])) return -1;
    const char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// A copy of the line in which, inside string literals, every byte that is not part of valid
// UTF-8 becomes U+FFFD and every \u escape of an unpaired surrogate becomes \ufffd. The parser
// rejects both; we read them leniently. Bytes outside strings are left for the parser to judge.
std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
    } else if (c == '\\') {
      const long v = escape_value(s, i);
      if (v >= 0xD800 && v <= 0xDBFF) {
        const long low = escape_value(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        // Any other escape: keep the backslash and the byte after it, so an escaped quote does
        // not end the string here. The parser judges whether the escape is valid.
        out.append(s.substr(i, 2));
        i += 2;
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      const base::Rune r = base::decode_rune(s.substr(i));
      if (r.valid) {
        out.append(s.substr(i, r.len));
      } else {
        out += kReplacement;
      }
      i += r.len;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Whether key names the field key, letter case aside, by Unicode simple case folding. Our keys
// are lower-case ASCII; the only non-ASCII characters that fold onto ASCII letters are U+017F
// (long s, to s) and U+212A (Kelvin sign, to k), and no key holds a k.
bool fold_equal(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < field.size()) {
    const base::Rune r = base::decode_rune(key.substr(i));
    char32_t cp = r.cp;
    if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    } else if (cp == 0x017F) {
      cp = 's';
    }
    if (cp != static_cast<unsigned char>(field[j])) return false;
    i += r.len;
    ++j;
  }
  return i == key.size() && j == field.size();
}

using json = nlohmann::json;

enum class Kind { kNone, kString, kInt };

struct Field {
  std::string_view key;
  Kind kind;
  std::string Message::*text;
};

const std::array<Field, 9> kFields = {{
    {"type", Kind::kString, &Message::Type},
    {"protocol_version", Kind::kInt, nullptr},
    {"subdomain", Kind::kString, &Message::Subdomain},
    {"host_header", Kind::kString, &Message::HostHeader},
    {"client_version", Kind::kString, &Message::ClientVersion},
    {"url", Kind::kString, &Message::URL},
    {"latest_version", Kind::kString, &Message::LatestVersion},
    {"code", Kind::kString, &Message::Code},
    {"message", Kind::kString, &Message::Message},
}};

const Field* find_field(std::string_view key) {
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const Field& f : kFields) {
    if (fold_equal(key, f.key)) return &f;
  }
  return nullptr;
}

// Fills a Message from parser events. Members are assigned in document order, so the later of
// two keys for one field wins; null leaves a field as it is. A value of the wrong kind is
// remembered (the first one) and reported only if the whole text parses, so a syntax error
// anywhere takes precedence.
class Handler final : public nlohmann::json_sax<json> {
 public:
  explicit Handler(Message& m) : m_(m) {}

  bool null() override { return true; }
  bool boolean(bool) override { return scalar("bool", {}); }
  bool number_integer(number_integer_t v) override { return integer(v, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar("number " + std::to_string(v), {});
    }
    return integer(static_cast<std::int64_t>(v), std::to_string(v));
  }
  bool number_float(number_float_t, const string_t& text) override { return scalar("number " + text, {}); }
  bool string(string_t& v) override { return scalar("string", &v); }
  bool binary(binary_t&) override { return scalar("binary", {}); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_object_ = true;
    } else {
      nested("object");
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && top_object_) {
      field_ = find_field(k);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    nested("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!syntax_.empty() && syntax_.front() == '[') {
      if (auto end = syntax_.find("] "); end != std::string::npos) syntax_.erase(0, end + 2);
    }
    return false;
  }

  // The decoder's complaint, empty when the text decoded.
  const std::string& failure() const { return syntax_.empty() ? kind_ : syntax_; }

 private:
  // A value that is not an object or array: the top-level value or a member's value.
  bool scalar(const std::string& what, std::string* text) {
    if (depth_ == 0) {
      mismatch(fmt::format("cannot decode {} into a message", what));
    } else if (depth_ == 1 && top_object_ && field_ != nullptr) {
      if (field_->kind == Kind::kString && text != nullptr) {
        m_.*(field_->text) = std::move(*text);
      } else {
        mismatch(fmt::format("cannot decode {} into field \"{}\" of type {}", what, field_->key,
                             field_->kind == Kind::kInt ? "int64" : "string"));
      }
    }
    return true;
  }

  bool integer(std::int64_t v, const std::string& text) {
    if (depth_ == 1 && top_object_ && field_ != nullptr && field_->kind == Kind::kInt) {
      m_.ProtocolVersion = v;
      return true;
    }
    return scalar("number " + text, {});
  }

  // An object or array starting as the top-level value or as a member's value.
  void nested(const char* what) {
    if (depth_ == 0) {
      mismatch(fmt::format("cannot decode {} into a message", what));
    } else if (depth_ == 1 && top_object_ && field_ != nullptr) {
      mismatch(fmt::format("cannot decode {} into field \"{}\" of type {}", what, field_->key,
                           field_->kind == Kind::kInt ? "int64" : "string"));
    }
  }

  void mismatch(std::string text) {
    if (kind_.empty()) kind_ = std::move(text);
  }

  Message& m_;
  int depth_ = 0;
  bool top_object_ = false;
  const Field* field_ = nullptr;
  std::string syntax_;
  std::string kind_;
};

std::string decode_json(std::string_view line, Message& m) {
  // The parser would skip a byte order mark; it is not white space, so it is refused here.
  if (line.starts_with("\xEF\xBB\xBF")) return "invalid character U+FEFF looking for beginning of value";
  const std::string text = sanitize(line);
  Handler h(m);
  try {
    json::sax_parse(text.begin(), text.end(), &h, nlohmann::json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return e.what();
  }
  return h.failure();
}

}  // namespace

std::string Encode(const Message& m) {
  std::string out;
  out.reserve(64 + m.Type.size() + m.Subdomain.size() + m.HostHeader.size() + m.ClientVersion.size() +
              m.URL.size() + m.LatestVersion.size() + m.Code.size() + m.Message.size());
  out += "{\"type\":";
  append_string(out, m.Type);
  if (m.ProtocolVersion != 0) {
    out += ",\"protocol_version\":";
    out += std::to_string(m.ProtocolVersion);
  }
  append_member(out, "subdomain", m.Subdomain);
  append_member(out, "host_header", m.HostHeader);
  append_member(out, "client_version", m.ClientVersion);
  append_member(out, "url", m.URL);
  append_member(out, "latest_version", m.LatestVersion);
  append_member(out, "code", m.Code);
  append_member(out, "message", m.Message);
  out.push_back('}');
  return out;
}

base::Result<Message> Decode(std::string_view line) {
  Message m;
  if (std::string failure = decode_json(line, m); !failure.empty()) {
    return {{}, base::errorf("protocol: decode: {}", failure)};
  }
  if (m.Type != "register" && m.Type != "ack" && m.Type != "error") {
    return {{}, base::errorf("{}: {}", ErrUnknownType, base::quote(m.Type))};
  }
  return {std::move(m), {}};
}

}  // namespace gorv::protocol
