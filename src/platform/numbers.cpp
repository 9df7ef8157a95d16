#include "platform/numbers.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace tvl::num {

double c_strtod(const char* s, char** end) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(s, end, c_locale);
}

namespace {

std::string printf_fixed(double value, int decimals) {
  char small[128];
  int n = std::snprintf(small, sizeof small, "%.*f", decimals, value);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text as Python's int()/float() see it: surrounding whitespace (str.strip
// set) removed, Unicode decimal digits mapped to ASCII. Returns false when a
// character outside ASCII remains (never part of a valid number).
// (ASCII controls \x1c-\x1f are not stripped by int()/float(), unlike
// str.strip(): only non-ASCII whitespace is mapped to a space first.)
bool number_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return text::py_isspace(c);
}

bool to_ascii_number_text(std::string_view text, std::string& out) {
  std::u32string u = text::to_u32(text);
  std::size_t i = 0, j = u.size();
  while (i < j && number_space(u[i])) ++i;
  while (j > i && number_space(u[j - 1])) --j;
  out.clear();
  out.reserve(j - i);
  for (std::size_t k = i; k < j; ++k) {
    const char32_t c = u[k];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    int d = text::unicode_decimal_value(c);
    if (d < 0) return false;
    out.push_back(static_cast<char>('0' + d));
  }
  return true;
}

// Removes underscores that sit between two digits; false for any other
// underscore (Python's rule for numeric literals in int()/float()).
bool remove_underscores(std::string& s) {
  if (s.find('_') == std::string::npos) return true;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return false;
      continue;
    }
    out.push_back(s[i]);
  }
  s = std::move(out);
  return true;
}

// The shared start of int() and float() parsing: the text made ASCII and
// trimmed, then split into an optional sign and the rest. False when the text
// cannot be a number at all.
bool split_number_sign(std::string_view text, bool& negative, std::string& body) {
  std::string s;
  if (!to_ascii_number_text(text, s)) return false;
  std::size_t i = 0;
  negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  body = s.substr(i);
  return true;
}

}  // namespace

std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e(+|-)XX
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  std::string digits;
  digits.reserve(mant.size());
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // Strip trailing zeros of the digit string (to_chars already gives the
  // shortest digits, but keep the invariant explicit).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (negative) out.push_back('-');
  const int ndigits = static_cast<int>(digits.size());
  if (exp10 < -4 || exp10 >= 16) {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
    return out;
  }
  // 0 <= exp10 < 16: integral part has exp10 + 1 digits.
  const int int_len = exp10 + 1;
  if (ndigits <= int_len) {
    out += digits;
    out.append(static_cast<std::size_t>(int_len - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(int_len));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(int_len), std::string::npos);
  }
  return out;
}

std::string format_fixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  return printf_fixed(value, decimals);
}

double py_round(double value, int ndigits) {
  if (!std::isfinite(value) || value == 0.0) return value;
  // Beyond these limits Python returns the value itself / a signed zero.
  if (ndigits > 323) return value;
  if (ndigits < -308) return 0.0 * value;
  if constexpr (std::numeric_limits<long double>::digits >= 64) {
    // Fast exact path: with an extended long double, value * 2 * 10^n (n <= 3)
    // is exact, so the tie test against odd integers is exact too.
    if (ndigits >= 0 && ndigits <= 3 && std::fabs(value) < 1e12) {
      static const double kPow10[] = {1.0, 10.0, 100.0, 1000.0};
      const long double twice = static_cast<long double>(value) * (2.0L * kPow10[ndigits]);
      const long double floor_half = std::floor(twice / 2.0L);
      const long double rest = twice - 2.0L * floor_half;  // in [0, 2)
      auto k = static_cast<std::int64_t>(floor_half);
      if (rest > 1.0L || (rest == 1.0L && (k % 2 != 0))) ++k;
      const double r = static_cast<double>(k) / kPow10[ndigits];
      return r == 0.0 ? std::copysign(0.0, value) : r;
    }
  }
  if (ndigits >= 0) {
    std::string s = printf_fixed(value, ndigits);
    double r = c_strtod(s.c_str(), nullptr);
    if (!std::isfinite(r)) return value;
    return r;
  }
  // Negative ndigits: round the exact decimal expansion half-even at 10^k.
  const std::size_t k = static_cast<std::size_t>(-ndigits);
  std::string exact = printf_fixed(std::fabs(value), 1100);
  std::size_t dot = exact.find('.');
  std::string ip = exact.substr(0, dot);
  bool frac_nonzero = false;
  if (dot != std::string::npos)
    for (std::size_t i = dot + 1; i < exact.size(); ++i)
      if (exact[i] != '0') { frac_nonzero = true; break; }
  if (ip.size() < k + 1) ip.insert(0, k + 1 - ip.size(), '0');
  std::string kept = ip.substr(0, ip.size() - k);
  char first = ip[ip.size() - k];
  bool rest_nonzero = frac_nonzero;
  for (std::size_t i = ip.size() - k + 1; i < ip.size() && !rest_nonzero; ++i)
    if (ip[i] != '0') rest_nonzero = true;
  bool up = first > '5' || (first == '5' && (rest_nonzero || ((kept.back() - '0') % 2 == 1)));
  if (up) {
    std::size_t i = kept.size();
    while (i > 0) {
      --i;
      if (kept[i] == '9') {
        kept[i] = '0';
        if (i == 0) kept.insert(0, 1, '1');
      } else {
        ++kept[i];
        break;
      }
    }
  }
  std::string s = kept + "e" + std::to_string(k);
  double r = c_strtod(s.c_str(), nullptr);
  if (!std::isfinite(r)) return value;  // Python raises OverflowError; keep the value
  return std::copysign(r, value);
}

std::int64_t py_round_int(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw ValueError("cannot convert float infinity to integer");
  double r = std::nearbyint(value);  // default rounding mode: half-even
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0)
    throw ValueError("integer out of range");
  return static_cast<std::int64_t>(r);
}

std::optional<std::int64_t> parse_py_int(std::string_view text) {
  bool negative = false;
  std::string body;
  if (!split_number_sign(text, negative, body)) return std::nullopt;
  if (body.empty() || !is_digit(body.front())) return std::nullopt;
  if (!remove_underscores(body)) return std::nullopt;
  for (char c : body)
    if (!is_digit(c)) return std::nullopt;
  // Accumulate as negative to reach INT64_MIN.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : body) {
    int d = c - '0';
    if (acc < kMin / 10) return std::nullopt;
    acc *= 10;
    if (acc < kMin + d) return std::nullopt;
    acc -= d;
  }
  if (negative) return acc;
  if (acc == kMin) return std::nullopt;
  return -acc;
}

std::optional<double> parse_py_float(std::string_view text) {
  bool negative = false;
  std::string body;
  if (!split_number_sign(text, negative, body)) return std::nullopt;
  if (text::iequals_ascii(body, "inf") || text::iequals_ascii(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (text::iequals_ascii(body, "nan")) {
    double n = std::numeric_limits<double>::quiet_NaN();
    return negative ? -n : n;
  }
  if (!remove_underscores(body)) return std::nullopt;
  // digits [. digits] | . digits, then optional e[+-]digits
  std::size_t p = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (p < body.size() && is_digit(body[p])) { ++p; ++int_digits; }
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && is_digit(body[p])) { ++p; ++frac_digits; }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < body.size() && is_digit(body[p])) { ++p; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (p != body.size()) return std::nullopt;
  double v = c_strtod(body.c_str(), nullptr);
  return negative ? -v : v;
}

}  // namespace tvl::num
