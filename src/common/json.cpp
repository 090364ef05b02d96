/*
 * Parses JSON text into a tree of Values and writes JSON back out. The recursive-descent Parser
 * stores each value's line and column and reports errors at the current position.
 * normalize_arguments clears those positions and merges repeated keys. The read_ functions and
 * ObjectReader turn Values into typed results, with errors that name the offending literal and its
 * position. quote, format_float and Writer produce output, which Writer makes either compact or
 * indented.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/utf8.hpp"

namespace voxtrell::json {

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

Value Value::null() { return Value{}; }

Value Value::string(std::string s) {
  Value v;
  v.type = Type::String;
  v.text = std::move(s);
  return v;
}

Value Value::object() {
  Value v;
  v.type = Type::Object;
  return v;
}

namespace {

// Each array or object level adds one to the depth, starting from 0 at the top, so 128 nested
// brackets parse and the 129th fails with "recursion limit exceeded".
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The input must hold exactly one value with optional white space around it; "1 2" fails with
  // "trailing characters" at column 3.
  Result<Value> document() {
    skip_ws();
    Value v;
    if (auto st = value(v, 0); !st) return std::move(st).take_error();
    skip_ws();
    if (pos_ < s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  // Example: "[1," runs out with pos_ 3 and line_start_ 0, giving column 3, the comma.
  Error fail(std::string what) const {
    // 1-based position of the offending character; at the end of the input, of the last one
    const std::size_t col = pos_ - line_start_ + (pos_ < s_.size() ? 1 : 0);
    return Error{what + " at line " + std::to_string(line_) + " column " + std::to_string(col)};
  }

  void mark(Value& v) const {
    v.line = line_;
    v.column = pos_ - line_start_ + 1;
  }

  // line breaks can only stand in white space: strings refuse raw control characters
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      if (s_[pos_] == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      }
      ++pos_;
    }
  }

  bool eof() const { return pos_ >= s_.size(); }

  Status value(Value& v, int depth) {
    if (eof()) return fail("EOF while parsing a value");
    mark(v);
    const char c = s_[pos_];
    switch (c) {
      case 'n': return literal("null", v, Type::Null, false);
      case 't': return literal("true", v, Type::Bool, true);
      case 'f': return literal("false", v, Type::Bool, false);
      case '"':
        v.type = Type::String;
        return string(v.text);
      case '[': return array(v, depth);
      case '{': return object(v, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return fail("expected value");
    }
  }

  Status literal(std::string_view word, Value& v, Type t, bool b) {
    for (char w : word) {
      if (eof()) return fail("EOF while parsing a value");
      if (s_[pos_] != w) return fail("expected ident");
      ++pos_;
    }
    v.type = t;
    v.boolean = b;
    return ok_status();
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Only the JSON grammar is checked here, and the literal's text is kept; conversion is left to
  // the read_ functions. A leading zero ends the integer part, so "012" stops after the 0 and the
  // caller fails at the 1. A fraction or exponent, as in "1.0" or "1e2", clears integer_literal.
  Status number(Value& v) {
    const std::size_t start = pos_;
    bool integer = true;
    if (s_[pos_] == '-') ++pos_;
    if (eof()) return fail("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digit(s_[pos_])) {
      while (!eof() && digit(s_[pos_])) ++pos_;
    } else {
      return fail("invalid number");
    }
    if (!eof() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (eof() || !digit(s_[pos_])) return fail(eof() ? "EOF while parsing a value" : "invalid number");
      while (!eof() && digit(s_[pos_])) ++pos_;
    }
    if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (eof() || !digit(s_[pos_])) return fail(eof() ? "EOF while parsing a value" : "invalid number");
      while (!eof() && digit(s_[pos_])) ++pos_;
    }
    v.type = Type::Number;
    v.integer_literal = integer;
    v.text.assign(s_.substr(start, pos_ - start));
    return ok_status();
  }

  // Exactly four hex digits of either case, most significant first: "00e9" gives 233.
  Result<unsigned> hex4() {
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return fail("EOF while parsing a string");
      const char c = s_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail("invalid escape");
      u = u * 16 + d;
      ++pos_;
    }
    return u;
  }

  Status string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (eof()) return fail("EOF while parsing a string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return ok_status();
      }
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      // Other bytes are copied unchecked, so UTF-8 in the input passes through as it stands.
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (eof()) return fail("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto u = hex4();
          if (!u) return std::move(u).take_error();
          char32_t cp = *u;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return fail("unexpected end of hex escape");
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return std::move(lo).take_error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          utf8::append_code_point(out, cp);
          break;
        }
        default:
          // Steps back so the reported column is that of the bad escape letter, not the character
          // after it.
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  Status array(Value& v, int depth) {
    if (depth + 1 > kMaxDepth) return fail("recursion limit exceeded");
    v.type = Type::Array;
    ++pos_;
    skip_ws();
    if (eof()) return fail("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return ok_status();
    }
    while (true) {
      Value item;
      if (auto st = value(item, depth + 1); !st) return st;
      v.items.push_back(std::move(item));
      skip_ws();
      if (eof()) return fail("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // A comma directly before the closing bracket is refused, so "[1,]" fails with "trailing
        // comma".
        if (!eof() && s_[pos_] == ']') return fail("trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return ok_status();
      }
      return fail("expected `,` or `]`");
    }
  }

  Status object(Value& v, int depth) {
    if (depth + 1 > kMaxDepth) return fail("recursion limit exceeded");
    v.type = Type::Object;
    ++pos_;
    skip_ws();
    if (eof()) return fail("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return ok_status();
    }
    while (true) {
      if (eof()) return fail("EOF while parsing an object");
      // Members keep their input order, and a repeated key stays as a separate member.
      if (s_[pos_] != '"') return fail("key must be a string");
      std::string key;
      if (auto st = string(key); !st) return st;
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      Value item;
      if (auto st = value(item, depth + 1); !st) return st;
      v.members.emplace_back(std::move(key), std::move(item));
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (!eof() && s_[pos_] == '}') return fail("trailing comma");
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return ok_status();
      }
      return fail("expected `,` or `}`");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

// Zeroes every position, so later errors from error_at carry none. It also merges repeated keys:
// the last value wins but keeps the place of the first, so {"a":1,"b":2,"a":3} becomes
// {"a":3,"b":2}. Arrays and member values are normalized first, recursively.
void normalize_arguments(Value& v) {
  v.line = v.column = 0;
  for (auto& item : v.items) normalize_arguments(item);
  if (v.type != Type::Object) return;
  std::vector<std::pair<std::string, Value>> kept;
  // reserved up front so that the keys the index points into never move
  kept.reserve(v.members.size());
  // The views point at the key strings inside kept, not at v.members, whose keys are moved out.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(v.members.size());
  for (auto& [k, val] : v.members) {
    normalize_arguments(val);
    if (auto it = index.find(k); it != index.end()) {
      kept[it->second].second = std::move(val);
      continue;
    }
    kept.emplace_back(std::move(k), std::move(val));
    index.emplace(kept.back().first, kept.size() - 1);
  }
  v.members = std::move(kept);
}

// ---- typed reading -------------------------------------------------------------------------

Error error_at(const Value& at, std::string message) {
  if (at.line != 0)
    message += " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
  return Error{std::move(message)};
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Type::Null: return "null";
    case Type::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Type::Number:
      return (v.integer_literal ? "integer `" : "floating point `") + v.text + "`";
    case Type::String: return "string " + quote(v.text);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

namespace {

Error invalid_type(const Value& v, std::string_view expected) {
  return error_at(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

template <class T>
Result<T> read_integer(const Value& v, std::string_view expected) {
  // Only integer literals are accepted, so "1.0" fails as a floating point even though it is
  // whole. Negative literals are read as int64 and checked only against T's minimum; others are
  // read as uint64 and checked against T's maximum. Example: "4294967296" for u32 exceeds
  // 4294967295, and "-1" for u32 is below 0; both give "invalid value".
  if (v.type != Type::Number || !v.integer_literal) return invalid_type(v, expected);
  const char* b = v.text.data();
  const char* e = b + v.text.size();
  if (v.text[0] == '-') {
    std::int64_t n;
    auto [p, ec] = std::from_chars(b, e, n);
    // beyond 64 bits a JSON reader sees a float
    if (ec != std::errc() || p != e)
      return error_at(v, "invalid type: floating point `" + v.text + "`, expected " + std::string(expected));
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
      return error_at(v, "invalid value: integer `" + v.text + "`, expected " + std::string(expected));
    return static_cast<T>(n);
  }
  std::uint64_t n;
  auto [p, ec] = std::from_chars(b, e, n);
  if (ec != std::errc() || p != e)
    return error_at(v, "invalid type: floating point `" + v.text + "`, expected " + std::string(expected));
  if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
    return error_at(v, "invalid value: integer `" + v.text + "`, expected " + std::string(expected));
  return static_cast<T>(n);
}

}  // namespace

Result<std::string> read_string(const Value& v) {
  if (v.type != Type::String) return invalid_type(v, "a string");
  return v.text;
}

Result<bool> read_bool(const Value& v) {
  if (v.type != Type::Bool) return invalid_type(v, "a boolean");
  return v.boolean;
}

Result<std::uint32_t> read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
Result<std::int32_t> read_i32(const Value& v) { return read_integer<std::int32_t>(v, "i32"); }
Result<std::uint64_t> read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }

// Integer literals are accepted too. Examples: "1e39" parses as a double above the float maximum
// and becomes the largest float. "1e400" is out of double range, becomes +HUGE_VAL, then is
// clamped the same way. "-1e-400" has a negative exponent and becomes -0.0.
Result<float> read_f32(const Value& v) {
  if (v.type != Type::Number) return invalid_type(v, "f32");
  // parse as double first, then round once to float; from_chars handles the full grammar
  double d;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    d = v.text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    // a tiny magnitude underflows to zero rather than to infinity
    const auto e = v.text.find_first_of("eE");
    if (e != std::string::npos && v.text[e + 1] == '-') d = v.text[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return invalid_type(v, "f32");
  }
  // beyond the float range the nearest float is the largest finite one, never an infinity
  // that the writer could only store as null
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return std::numeric_limits<float>::lowest();
  return static_cast<float>(d);
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.type == Type::Null) return std::optional<std::string>{};
  if (v.type != Type::String) return invalid_type(v, "a string");
  return std::optional<std::string>{v.text};
}

// Stops at the first item that is not a string and returns that item's error, with that item's
// position.
Result<std::vector<std::string>> read_string_list(const Value& v) {
  if (v.type != Type::Array) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = read_string(item);
    if (!s) return std::move(s).take_error();
    out.push_back(std::move(*s));
  }
  return out;
}

Result<ObjectReader> ObjectReader::open(const Value& v, std::string_view expected) {
  if (v.type != Type::Object) return invalid_type(v, expected);
  return ObjectReader(v);
}

// Every member is scanned, so a repeated key is an error reported at its second occurrence even
// when both values agree; an absent key gives null.
Result<const Value*> ObjectReader::optional(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, val] : v_->members) {
    if (k != key) continue;
    if (found) return error_at(val, "duplicate field `" + std::string(key) + "`");
    found = &val;
  }
  return found;
}

// The position given is the one mark stored for the object, that of its opening brace, and none
// after normalize_arguments.
Result<const Value*> ObjectReader::required(std::string_view key) const {
  auto r = optional(key);
  if (!r) return r;
  if (*r == nullptr) {
    // reported at the end of the object, like a streaming reader would
    return error_at(*v_, "missing field `" + std::string(key) + "`");
  }
  return r;
}

// ---- writing -------------------------------------------------------------------------------

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {
template <class F>
std::string format_float(F f) {
  if (!std::isfinite(f)) return "null";
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? p : buf);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string format_f32(float f) { return format_float(f); }
std::string format_f64(double d) { return format_float(d); }

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Every value, key and opening bracket passes through here, and counts_ holds one element count
// per open container. The first element gets no comma and later ones do; pretty output puts each
// element on its own line, indented two spaces per open level. A value right after a key adds
// nothing, and at the top level, with counts_ empty, nothing is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (pretty_) newline_indent(counts_.size());
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  counts_.push_back(0);
  return *this;
}

// An empty container stays "{}" or "[]" even in pretty output; otherwise the bracket goes on its
// own line at the parent's indent. Example, pretty: begin_object, key("a"), the number 1,
// end_object gives "{\n  \"a\": 1\n}".
Writer& Writer::close(char bracket) {
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (pretty_ && !empty) newline_indent(counts_.size());
  out_ += bracket;
  return *this;
}

Writer& Writer::end_object() { return close('}'); }

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  counts_.push_back(0);
  return *this;
}

Writer& Writer::end_array() { return close(']'); }

// The key counts as the object's element and carries the comma; after_key_ then stops its value
// from taking a second count or comma.
Writer& Writer::key(std::string_view k) {
  before_value();
  out_ += quote(k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  out_ += quote(s);
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::value(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::value(float f) {
  before_value();
  out_ += format_f32(f);
  return *this;
}

Writer& Writer::value(double d) {
  before_value();
  out_ += format_f64(d);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text is inserted as it stands after the usual comma and indent; it is not checked, and its
// own line breaks are not reindented.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace voxtrell::json
