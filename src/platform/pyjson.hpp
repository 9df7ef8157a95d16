#pragma once
// JSON text exactly as the front end expects it (the bytes of Python's
// json module): insertion order, ", " and ": " separators, floats in
// shortest round-trip form, NaN/Infinity, raw or \u-escaped non-ASCII.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tvl {

using Json = nlohmann::ordered_json;

namespace pyjson {

struct DumpOptions {
  bool ensure_ascii = false;  // true: every non-ASCII code point as \uXXXX (surrogate pairs above U+FFFF)
  bool compact = false;       // true: "," and ":" separators
  int indent = -1;            // >= 0: pretty-printed with that indent (separators "," and ": ")
  bool sort_keys = false;
};

// Serialises like json.dumps(value, ensure_ascii=..., separators=...).
// Never throws: invalid UTF-8 in strings is written as U+FFFD; a lone
// surrogate in its encoded form (LoadOptions::surrogatepass) as its \u escape
// with ensure_ascii, else as one U+FFFD.
std::string dumps(const Json& value, const DumpOptions& options = {});

// Error of loads(): what() is Python's description, e.g.
// "Expecting value: line 1 column 1 (char 0)".
struct JsonDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct LoadOptions {
  // false: an unpaired surrogate (a \uD800..\uDFFF escape without its
  // partner) becomes U+FFFD. true: it stays, as in a Python str, in its
  // encoded form (text::decode_surrogatepass; such input bytes are read
  // back the same way), for callers that must see it.
  bool surrogatepass = false;
};

// Parses like json.loads: accepts NaN, Infinity, -Infinity; a repeated key
// keeps its last value (at the first key's position); integers stay integers
// (out of 64-bit range: stored as double); rejects trailing data.
Json loads(std::string_view text, const LoadOptions& options = {});

// Python's bool() of a decoded value: null, false, 0, 0.0, "" and empty
// containers are false; NaN is true.
bool truthy(const Json& value);

// object[key]; null for a missing key or a value that is no object.
const Json& member_or_null(const Json& object, std::string_view key);

// Python's type name of a decoded value: "NoneType", "bool", "int", "float",
// "str", "list", "dict".
const char* type_name(const Json& value);

// Python's text of the TypeError that `value[...]` raises on a value that
// cannot be indexed at all: "'NoneType' object is not subscriptable".
std::string not_subscriptable(const Json& value);
// Python's text of the TypeError that `container["key"]` raises on a value
// that is no dict: list and str indices must be integers, anything else is
// not subscriptable.
std::string subscript_error(const Json& container);

// Python's texts of a refused float(), int() and missing key:
// "could not convert string to float: 'x'", "float() argument must be a
// string or a real number, not 'list'"; "invalid literal for int() with
// base 10: 'x'", "cannot convert float NaN to integer", "integer out of
// range: 1e+30", "int() argument must be a string, a bytes-like object or a
// real number, not 'list'"; repr(key).
std::string float_error(const Json& value);
std::string int_error(const Json& value);
std::string key_error(std::string_view key);
// subscript_error(container), whatever the key.
std::string member_error(const Json& container, std::string_view key);

// The words of the errors that float_value, int_value and required raise:
// Python's own by default. A reader whose messages have always read
// otherwise passes its own table; each entry answers the text for the
// refused value (or, for not_object, the container and the key).
struct Wording {
  std::string (*not_object)(const Json& container, std::string_view key) = member_error;
  std::string (*missing_key)(std::string_view key) = key_error;
  std::string (*not_float)(const Json& value) = float_error;
  std::string (*not_int)(const Json& value) = int_error;
};

// Python float(value) for numbers, true/false (1/0) and numeric text; none
// for anything else (and for unparsable text).
std::optional<double> to_float(const Json& value);
// Python float(value): to_float's value, else ValueError worded by
// `wording.not_float`.
double float_value(const Json& value, const Wording& wording = {});
// Python int(value) for integers, true/false, finite floats (truncated) and
// integer text, when the result fits in 64 bits; none otherwise.
std::optional<std::int64_t> to_int(const Json& value);
// Python int(value): to_int's value, else ValueError worded by
// `wording.not_int`.
std::int64_t int_value(const Json& value, const Wording& wording = {});

// Python's `object[key]` for a text key: the member, or RuntimeError worded
// by `wording` (not_object for a value that is no dict, missing_key for a
// missing key).
const Json& required(const Json& object, std::string_view key, const Wording& wording = {});

}  // namespace pyjson
}  // namespace tvl
