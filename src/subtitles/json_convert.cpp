#include "subtitles/json_convert.hpp"

#include <cmath>

#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::subtitles {

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float()) return num::py_float_repr(value.get<double>());
  return pyjson::dumps(value);
}

double to_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (const auto parsed = num::parse_py_float(s)) return *parsed;
    throw ValueError("could not convert string to float: " + text::py_repr(s));
  }
  throw ValueError(std::string("float() argument must be a string or a real number, not '") +
                   pyjson::type_name(value) + "'");
}

std::int64_t to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) throw ValueError("integer out of range: " + std::to_string(u));
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    if (std::fabs(d) >= 9.2e18) throw ValueError("integer out of range: " + num::py_float_repr(d));
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (const auto parsed = num::parse_py_int(s)) return *parsed;
    throw ValueError("invalid literal for int() with base 10: " + text::py_repr(s));
  }
  throw ValueError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                   pyjson::type_name(value) + "'");
}

}  // namespace tvl::subtitles
