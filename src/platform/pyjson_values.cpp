// Python's readings of a decoded value: bool(), float(), int(), its type
// name, and `object[key]` with the texts of Python's errors.
#include "platform/pyjson.hpp"

#include <cmath>
#include <cstdint>

#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::pyjson {

// Reads a parsed JSON value by Python's rules. to_float and to_int answer nullopt for a value they
// cannot read, float_error and int_error supply Python-style texts for such values, and
// float_value and int_value turn a refusal into a ValueError worded by the caller's Wording.
// Lookups by key come in two kinds: required throws a RuntimeError, while member_or_null falls
// back to a null value.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

// Both integer storage kinds are one "int" in Python. The result is a string literal, so callers
// need not free or copy it.
const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

std::string not_subscriptable(const Json& value) {
  return std::string("'") + type_name(value) + "' object is not subscriptable";
}

// Takes the key to be a text. Lists and strings can be subscripted, only not by a text, hence
// their own wordings. Call it for a container that is not an object, since an object would reach
// the last line too.
std::string subscript_error(const Json& container) {
  if (container.is_array()) return "list indices must be integers or slices, not str";
  if (container.is_string()) return "string indices must be integers, not 'str'";
  return not_subscriptable(container);
}

// The result refers into `object` and is valid only as long as that element is.
const Json& required(const Json& object, std::string_view key, const Wording& wording) {
  // Tested before the lookup because find() on a non-object just returns end(), which would report
  // a list as lacking the key.
  if (!object.is_object()) throw RuntimeError(wording.not_object(object, key));
  auto it = object.find(key);
  if (it == object.end()) throw RuntimeError(wording.missing_key(key));
  return *it;
}

std::string key_error(std::string_view key) { return text::py_repr(key); }

std::string member_error(const Json& container, std::string_view) { return subscript_error(container); }

const Json& member_or_null(const Json& object, std::string_view key) {
  // Static, so the returned reference outlives the call. A caller cannot tell a missing key from a
  // stored null.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<double> to_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  // Integers beyond 2^53 may be rounded to the nearest double.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return num::parse_py_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::string float_error(const Json& value) {
  if (value.is_string()) {
    return "could not convert string to float: " + text::py_repr(value.get_ref<const std::string&>());
  }
  return std::string("float() argument must be a string or a real number, not '") + type_name(value) + "'";
}

double float_value(const Json& value, const Wording& wording) {
  if (const auto parsed = to_float(value)) return *parsed;
  throw ValueError(wording.not_float(value));
}

std::optional<std::int64_t> to_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // An unsigned number counts as an integer too: it is read as unsigned
  // first, so one beyond 64 signed bits is refused, not wrapped.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Casting a double outside the 64-bit range is undefined, so NaN, infinities and anything from
    // 9.2e18 up, just below 2^63 (about 9.223e18), are refused first.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    // Rounds toward zero as int() does: -2.7 becomes -2.
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) return num::parse_py_int(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Call this only after to_int has refused the value: an unsigned number or finite float is
// reported as out of range without being checked again. Booleans and signed integers need no
// branch, as to_int accepts them all.
std::string int_error(const Json& value) {
  if (value.is_number_unsigned()) return "integer out of range: " + std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return "cannot convert float NaN to integer";
    if (std::isinf(d)) return "cannot convert float infinity to integer";
    return "integer out of range: " + num::py_float_repr(d);
  }
  if (value.is_string()) {
    return "invalid literal for int() with base 10: " + text::py_repr(value.get_ref<const std::string&>());
  }
  return std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
         type_name(value) + "'";
}

std::int64_t int_value(const Json& value, const Wording& wording) {
  if (const auto parsed = to_int(value)) return *parsed;
  throw ValueError(wording.not_int(value));
}

}  // namespace tvl::pyjson
