#pragma once
// Reading members of decoded JSON reports and cue objects the way the
// original program read them.
#include <optional>
#include <string>

#include "platform/numbers.hpp"
#include "platform/pyjson.hpp"

namespace tvl::alignment {

// object[key]; null for a missing key or a value that is no object.
inline const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Python float(value) for numbers, true/false (1/0) and numeric text; none
// for anything else (and for unparsable text).
inline std::optional<double> json_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return num::parse_py_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace tvl::alignment
