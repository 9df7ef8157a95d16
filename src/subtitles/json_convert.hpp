#pragma once
// Conversions of decoded JSON values as the front end's documents are read:
// the text form of a value, and float() / int() with their value errors.
#include <cstdint>
#include <string>

#include "platform/py_text.hpp"
#include "platform/pyjson.hpp"

namespace tvl::subtitles {

// The text form is the platform's (pytext::text_form); this name stays for
// callers outside this folder.
using pytext::text_form;

// float(value): numbers, true/false and numeric text; ValueError otherwise
// (pyjson::float_value).
double to_float(const Json& value);

// int(value): integers, true/false, floats truncated toward zero, integer
// text; ValueError otherwise (a non-finite float or one beyond 64 bits too).
std::int64_t to_int(const Json& value);

}  // namespace tvl::subtitles
