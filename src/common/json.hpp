#pragma once
// Strict JSON reading into a small tree that keeps key order, repeated keys, the literal text of
// numbers and source positions, so that the typed readers can refuse exactly what they must.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace voxtrell::json {

enum class Type { Null, Bool, Number, String, Array, Object };

struct Value {
  // Declared here, defined once Value is complete: its members hold Value themselves, and
  // clang with libstdc++ refuses implicit ones that would need the element type too early.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Type type = Type::Null;
  bool boolean = false;
  // the decoded text of a string, or the literal text of a number
  std::string text;
  // a number written without fraction or exponent
  bool integer_literal = false;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
  // 1-based position of the value's first character; 0 when the value was not read from text
  std::size_t line = 0;
  std::size_t column = 0;

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  // first member with this key, or null
  const Value* find(std::string_view key) const;

  static Value null();
  static Value string(std::string s);
  static Value object();
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Whitespace may surround the value; anything else before or after it is an error.
Result<Value> parse(std::string_view text);

// Forgets positions and keeps one member per key (the last value, at the first key's place),
// as a decoded argument object does.
void normalize_arguments(Value& v);

// ---- typed reading -------------------------------------------------------------------------

// Error text with the position of `at` appended when it has one (" at line L column C").
Error error_at(const Value& at, std::string message);

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::int32_t> read_i32(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
// any JSON number, taken as the nearest 32-bit float
Result<float> read_f32(const Value& v);
// null reads as absent
Result<std::optional<std::string>> read_optional_string(const Value& v);
Result<std::vector<std::string>> read_string_list(const Value& v);

// Field access on an object value for a typed record: declared fields given twice are refused
// ("duplicate field `{}`"), missing required ones reported ("missing field `{}`").
class ObjectReader {
 public:
  // fails with "invalid type: ..., expected {expected}" when v is not an object
  static Result<ObjectReader> open(const Value& v, std::string_view expected);
  // the field's value, or null when the key is absent
  Result<const Value*> optional(std::string_view key) const;
  Result<const Value*> required(std::string_view key) const;

 private:
  explicit ObjectReader(const Value& v) : v_(&v) {}
  const Value* v_;
};

// Description of a value for error texts: `integer \`-1\``, `string "x"`, `null`, ...
std::string describe(const Value& v);

// ---- writing -------------------------------------------------------------------------------

// Writes JSON in compact form or in the two-space pretty form. Strings: `"` and `\` escaped,
// \b \f \n \r \t, other controls as \u00xx, everything else as UTF-8 bytes unchanged.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(std::int64_t n);
  Writer& value(std::uint64_t n);
  Writer& value(std::int32_t n) { return value(static_cast<std::int64_t>(n)); }
  Writer& value(std::uint32_t n) { return value(static_cast<std::uint64_t>(n)); }
  // shortest text that reads back as the same float, plain notation, always with a decimal
  // point; null when not finite
  Writer& value(float f);
  Writer& value(double d);
  Writer& null();
  Writer& optional(const std::optional<std::string>& s) { return s ? value(*s) : null(); }
  // an already written JSON value
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  Writer& close(char bracket);
  void newline_indent(std::size_t depth);
  bool pretty_;
  bool after_key_ = false;
  std::string out_;
  std::vector<std::size_t> counts_;
};

std::string quote(std::string_view s);
std::string format_f32(float f);
std::string format_f64(double d);

}  // namespace voxtrell::json
