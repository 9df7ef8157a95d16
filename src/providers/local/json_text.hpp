#pragma once
// Text forms of envelope and reply values.
//
// Where a text is expected and another JSON value is given, its text form is
// used: a string as itself, true/false as "True"/"False", null as "None", an
// integer in decimal, a float in shortest round-trip form ("7.0", "inf"), an
// array or object as its JSON text. Never throws.
#include <string>

#include "platform/pyjson.hpp"

namespace tvl::providers::local {

std::string json_text_form(const Json& value);

// The text form of a value, or `fallback` when the value is absent (nullptr)
// or empty (null, false, 0, "", [] or {}).
std::string json_text_or(const Json* value, const std::string& fallback);

// Member `key` of an object, or nullptr.
const Json* json_member(const Json& object, const char* key);

}  // namespace tvl::providers::local
