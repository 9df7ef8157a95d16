/*
 * Turns a decoded JSON value into text in three forms that build on each other. repr walks lists
 * and dicts recursively and writes Python literals, str only takes a top-level string out unquoted
 * before handing over to repr, and text_form sends lists and dicts to pyjson::dumps before falling
 * back to str.
 */
#include "platform/py_text.hpp"

#include "platform/error_text.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::pytext {

std::string repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return num::py_float_repr(value.get<double>());
    case Json::value_t::string:
      return text::py_repr(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        // Nested strings go through repr, not str, so they keep their quotes: ["a", null] becomes
        // ['a', None].
        out += repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += text::py_repr(key) + ": " + repr(item);
      }
      return out + "}";
    }
    // Only binary and discarded values get here.
    default:
      return pyjson::dumps(value);
  }
}

std::string str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

std::string text_form(const Json& value) {
  if (value.is_array() || value.is_object()) return pyjson::dumps(value);
  return str(value);
}

}  // namespace tvl::pytext
