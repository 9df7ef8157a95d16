#include "providers/local/json_text.hpp"

#include "platform/numbers.hpp"

namespace tvl {

std::string json_text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    case Json::value_t::number_float:
      return num::py_float_repr(value.get<double>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value.dump();
    default:
      return pyjson::dumps(value);
  }
}

std::string json_text_or(const Json* value, const std::string& fallback) {
  if (!value || !pyjson::truthy(*value)) return fallback;
  return json_text_form(*value);
}

const Json* json_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace tvl
