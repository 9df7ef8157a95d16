#pragma once
// Conversions of decoded JSON values as the front end's documents are read:
// the text form of a value, and float() / int() with their value errors.
#include <cstdint>
#include <string>

#include "platform/pyjson.hpp"

namespace tvl::subtitles {

// Text form: a text as it is, true/false as "True"/"False", null as "None",
// numbers in their shortest form, containers as JSON.
std::string text_form(const Json& value);

// float(value): numbers, true/false and numeric text; ValueError otherwise.
double to_float(const Json& value);

// int(value): integers, true/false, floats truncated toward zero, integer
// text; ValueError otherwise (a non-finite float or one beyond 64 bits too).
std::int64_t to_int(const Json& value);

}  // namespace tvl::subtitles
