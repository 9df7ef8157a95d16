/*
 * Converts JSON values to doubles and 64-bit integers, raising ValueError with Python-style
 * wording. The integer conversion first tries the platform's parser and examines the value's type
 * only after that has failed, to choose the message.
 */
#include "subtitles/json_convert.hpp"

#include <cmath>

#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::subtitles {

double to_float(const Json& value) { return pyjson::float_value(value); }

std::int64_t to_int(const Json& value) {
  if (const auto parsed = pyjson::to_int(value)) return *parsed;
  if (value.is_number_unsigned()) throw ValueError("integer out of range: " + std::to_string(value.get<std::uint64_t>()));
  if (value.is_number_float()) {
    // NaN and infinity are told apart first; what remains is a finite number that the parser
    // refused.
    const double d = value.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    throw ValueError("integer out of range: " + num::py_float_repr(d));
  }
  if (value.is_string()) {
    throw ValueError("invalid literal for int() with base 10: " + text::py_repr(value.get_ref<const std::string&>()));
  }
  throw ValueError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                   pyjson::type_name(value) + "'");
}

}  // namespace tvl::subtitles
