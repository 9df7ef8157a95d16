/*
 * Gives the text form of a JSON value, or a fallback for an absent or empty one, and looks up
 * object members.
 */
#include "providers/local/json_text.hpp"

#include "platform/py_text.hpp"

namespace tvl::providers::local {

std::string json_text_form(const Json& value) { return pytext::text_form(value); }

std::string json_text_or(const Json* value, const std::string& fallback) {
  if (!value || !pyjson::truthy(*value)) return fallback;
  return json_text_form(*value);
}

// The result points into `object` and must not outlive it.
const Json* json_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace tvl::providers::local
