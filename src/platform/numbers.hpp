#pragma once
// Number text as the original program wrote it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::num {

// Python's repr(float): shortest round-trip digits; "10.0", "0.1", "1e-05",
// "1e+16", "1000000000000000.0", "nan", "inf", "-inf", "-0.0".
std::string py_float_repr(double value);

// printf("%.*f", decimals, value): half-even on the exact binary value
// (2.675 -> "2.67", 0.125 -> "0.12").
std::string format_fixed(double value, int decimals);

// Python round(value, ndigits) for floats (correctly rounded, half-even on the
// exact binary value). Non-finite values come back unchanged.
double py_round(double value, int ndigits);

// Python round(value) to an integer (half-even). Throws ValueError for NaN
// or infinity, as Python does.
std::int64_t py_round_int(double value);

// Python int(text) for base 10: optional surrounding whitespace (Python's
// str.strip set), optional sign, digits with single underscores between
// digits. Nothing else. std::nullopt when Python would raise, or when the
// value does not fit 64 bits.
std::optional<std::int64_t> parse_py_int(std::string_view text);

// Python float(text): surrounding whitespace, decimal or exponent forms,
// underscores between digits, "nan", "inf", "infinity" in any case with
// optional sign. std::nullopt when Python would raise.
std::optional<double> parse_py_float(std::string_view text);

// strtod in the "C" locale whatever the process locale is.
double c_strtod(const char* s, char** end);

}  // namespace tvl::num
