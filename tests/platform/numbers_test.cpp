/*
 * Checks conversions between doubles, integers and text against the results Python gives. Tables
 * pair an input with its expected output and a short loop runs them; two tests add pseudo-random
 * values from fixed seeds, so a failure repeats on the next run. Doubles are mostly written as
 * hexadecimal literals, which name the exact bits and keep decimal parsing out of the expected
 * values. Where the result is a double, same_double usually does the comparison, because plain
 * equality is too lax for zeros and too strict for NaN.
 */
#include "platform/numbers.hpp"

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.hpp"

namespace {

using namespace tvl::num;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same value, same sign of zero, NaN equal to NaN.
::testing::AssertionResult same_double(double expected, double actual) {
  // NaN compares unequal to itself, so the equality below would reject a correct NaN result. Sign
  // and payload of a NaN are not looked at.
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  // Plain equality holds between 0.0 and -0.0, so the sign bit is compared as well. Rounding -0.4
  // to no decimals has to give -0.0, and only this check notices a lost sign.
  if (expected == actual && std::signbit(expected) == std::signbit(actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << py_float_repr(expected) << ", got " << py_float_repr(actual);
}

// Expected values below were produced by Python 3 (repr, "%.*f", round, int, float).

struct ReprCase {
  double value;
  const char* text;
};
// Several rows sit where the notation changes: 0.0001 is written out but 1e-05 is not, and
// 9999999999999998.0 is written out but 1e+16 is not. The shortest digits that identify the value
// are expected, so the double one step below 0.0001 needs sixteen nines-and-digits' worth of
// precision: 9.999999999999999e-05. Exponents have at least two digits, and a whole number written
// out keeps its .0.
const ReprCase kReprCases[] = {
    {0x0.0p+0, "0.0"},
    {-0x0.0p+0, "-0.0"},
    {0x1.0000000000000p+0, "1.0"},
    {0x1.4000000000000p+3, "10.0"},
    {0x1.999999999999ap-4, "0.1"},
    {0x1.4f8b588e368f1p-17, "1e-05"},
    {0x1.a36e2eb1c432dp-14, "0.0001"},
    {0x1.1c37937e08000p+53, "1e+16"},
    {0x1.c6bf526340000p+49, "1000000000000000.0"},
    {0x1.b69b4ba630f35p+56, "1.2345678901234568e+17"},
    {0x1.c6bf526340000p+49, "1000000000000000.0"},
    {0x1.1c37937e07fffp+53, "9999999999999998.0"},
    {0x1.0f0cf064dd592p+73, "1e+22"},
    {0x1.421f5f40d8376p-23, "1.5e-07"},
    {0x1.4000000000000p+1, "2.5"},
    {-0x1.e000000000000p+1, "-3.75"},
    {0x0.0000000000001p-1022, "5e-324"},
    {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
    {0x1.0000000000000p-1022, "2.2250738585072014e-308"},
    {0x1.3333333333333p-2, "0.3"},
    {0x1.5555555555555p-2, "0.3333333333333333"},
    {0x1.5555555555555p-1, "0.6666666666666666"},
    {0x1.9000000000000p+6, "100.0"},
    {0x1.249ad2594c37dp+332, "1e+100"},
    {-0x1.bff2ee48e0530p-333, "-1e-100"},
    {0x1.edd2f1a9fbe77p+6, "123.456"},
    {0x1.01f31f46ed246p-13, "0.000123"},
    {0x1.c12216116c000p+46, "123456780000000.0"},
    {0x1.1666666666666p+2, "4.35"},
    {0x1.5666666666666p+1, "2.675"},
    {0x1.a36e2eb1c432dp-14, "0.0001"},
    {0x1.a36e2eb1c432cp-14, "9.999999999999999e-05"},
    {kNaN, "nan"},
    {kInf, "inf"},
    {-kInf, "-inf"},
    {-0x1.a0e026f1655b2p-34, "-9.478653606090632e-11"},
    {0x1.1fcf3c3aae656p+32, "4828642362.681234"},
    {0x1.f49c7013e9583p-25, "5.827880059033551e-08"},
    {-0x1.5ca4b5d602fcfp-97, "-8.594723368917168e-30"},
    {-0x1.7d5882ca5e5d2p-89, "-2.4066300012702502e-27"},
    {0x1.060a36c1f4083p-90, "8.26852124672038e-28"},
    {0x1.68a978c4422ccp+97, "2.2323896460701455e+29"},
    {0x1.1de8ad864521ep+19, "585541.4226403867"},
    {0x1.57b8322365776p-58, "4.658268061775628e-18"},
    {0x1.d7e89aac18806p-42, "4.191390435714652e-13"},
    {0x1.2d4074be160a3p+18, "308481.8241019344"},
    {0x1.67fe397d6a7a6p-81, "5.816001636624662e-25"},
    {0x1.4ec4d749872a2p-27, "9.743057599473336e-09"},
    {0x1.d1a25705d0656p+15, "59601.16996623266"},
    {-0x1.b374bb4a89a16p+2, "-6.803999731817859"},
    {-0x1.5cc5fef67838dp+61, "-3.141471703767915e+18"},
    {0x1.017f75b131c4bp-25, "2.997669968636823e-08"},
    {0x1.1bb34b3f1be18p+46, "77982963058424.38"},
    {-0x1.253647964063fp+18, "-300249.1185456253"},
    {-0x1.c6961723d0e26p+84, "-3.434756899583733e+25"},
    {0x1.56d03e59e09c1p-41, "6.089590190364036e-13"},
    {0x1.8c16be66e159ep-78, "5.119328306475491e-24"},
    {-0x1.2fce7c60e12a3p+58, "-3.4205580615985786e+17"},
    {0x1.071d8e01b9fb2p-18, "3.9207257047437666e-06"},
    {-0x1.efabbc2caa714p+58, "-5.580757526533747e+17"},
};

TEST(PyFloatRepr, MatchesPythonRepr) {
  for (const auto& c : kReprCases) EXPECT_EQ(py_float_repr(c.value), c.text) << c.text;
}

TEST(PyFloatRepr, RoundTripsRandomValues) {
  // A xorshift generator: three shifts with exclusive-or turn one state into the next. The seed
  // must not be zero, since zero would map to itself for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double v;
    // Copies the random bits into a double, so that tiny, huge and subnormal values turn up, not
    // just numbers of everyday size. Bit patterns for infinity and NaN are skipped on the next
    // line.
    std::memcpy(&v, &state, sizeof v);
    if (!std::isfinite(v)) continue;
    auto text = py_float_repr(v);
    auto back = parse_py_float(text);
    // Stops the test before an empty result is dereferenced. The sign of zero and the last bit
    // must both survive the trip through text.
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE(same_double(v, *back)) << text;
  }
}

struct FixedCase {
  double value;
  int decimals;
  const char* text;
};
// Rounding works on the exact binary value. 2.675 is stored slightly below its decimal form and
// gives 2.67, while 0.125 and 0.375 are true ties and go to the even digit, 0.12 and 0.38. A
// negative value that rounds to zero keeps its minus sign. The largest double prints 309 digits
// before any decimals, so a small fixed buffer would not be enough.
const FixedCase kFixedCases[] = {
    {0x1.5666666666666p+1, 2, "2.67"},
    {0x1.0000000000000p-3, 2, "0.12"},
    {0x1.8000000000000p-2, 2, "0.38"},
    {0x1.8000000000000p+0, 0, "2"},
    {0x1.4000000000000p+1, 0, "2"},
    {-0x1.0000000000000p-1, 0, "-0"},
    {-0x0.0p+0, 1, "-0.0"},
    {0x1.5af1d78b58c40p+66, 3, "100000000000000000000.000"},
    {0x1.edd2f1a9fbe77p+6, 10, "123.4560000000"},
    {0x1.5555555555555p-2, 20, "0.33333333333333331483"},
    {0x1.999999999999ap-4, 30, "0.100000000000000005551115123126"},
    {0x1.b7cdfd9d7bdbbp-34, 5, "0.00000"},
    {-0x1.b7cdfd9d7bdbbp-34, 5, "-0.00000"},
    {0x0.0000000000001p-1022, 3, "0.000"},
    {0x1.f3ffef9db22d1p+9, 3, "1000.000"},
    {0x1.fffffffffffffp+1023, 0, "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368"},
    {kNaN, 2, "nan"},
    {kInf, 1, "inf"},
    {-kInf, 0, "-inf"},
    {0x1.999999999999ap-5, 1, "0.1"},
    {0x1.3333333333333p-3, 1, "0.1"},
    {0x1.0000000000000p-2, 1, "0.2"},
};

TEST(FormatFixed, MatchesPrintf) {
  for (const auto& c : kFixedCases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.text;
}

// The expected value is a double, not text, so the sign of a zero result is part of the check.
struct RoundCase {
  double value;
  int ndigits;
  double expected;
};
// Negative digit counts round to the left of the point, with ties to even: 15 and 25 at -1 both
// give 20, and a value just above 25 gives 30. At -5, 50000 gives 0 but 150000 gives 200000.
// Extreme counts must not overflow on the way: 1.5 at 400 digits comes back unchanged, and at -400
// it becomes 0.
const RoundCase kRoundCases[] = {
    {0x1.5666666666666p+1, 2, 0x1.55c28f5c28f5cp+1},
    {0x1.0000000000000p-3, 2, 0x1.eb851eb851eb8p-4},
    {0x1.0000000000000p-1, 0, 0x0.0p+0},
    {0x1.8000000000000p+0, 0, 0x1.0000000000000p+1},
    {0x1.4000000000000p+1, 0, 0x1.0000000000000p+1},
    {-0x1.4000000000000p+1, 0, -0x1.0000000000000p+1},
    {-0x1.999999999999ap-2, 0, -0x0.0p+0},
    {0x1.e000000000000p+3, -1, 0x1.4000000000000p+4},
    {0x1.9000000000000p+4, -1, 0x1.4000000000000p+4},
    {0x1.9000010c6f7a1p+4, -1, 0x1.e000000000000p+4},
    {-0x1.1800000000000p+5, -1, -0x1.4000000000000p+5},
    {0x1.34a456d5cfaadp+10, -2, 0x1.2c00000000000p+10},
    {0x1.7e43c8800759cp+996, -300, 0x1.7e43c8800759cp+996},
    {0x1.4000000000000p+2, -1, 0x0.0p+0},
    {0x1.0000000000000p+2, -1, 0x0.0p+0},
    {-0x1.0000000000000p+2, -1, -0x0.0p+0},
    {0x1.3333333333334p-2, 15, 0x1.3333333333333p-2},
    {0x1.3333333333334p-2, 16, 0x1.3333333333333p-2},
    {0x1.5555555555555p-2, 5, 0x1.555475a31a4bep-2},
    {0x1.79ca10c924223p-67, 25, 0x1.79ca10c924223p-67},
    {0x1.edd2f1a9fbe77p+6, 1, 0x1.ee00000000000p+6},
    {0x1.edccccccccccdp+6, 1, 0x1.ee00000000000p+6},
    {0x1.0000000000001p+0, 15, 0x1.0000000000000p+0},
    {0x1.869f800000000p+16, -5, 0x1.86a0000000000p+16},
    {0x1.86a0000000000p+15, -5, 0x0.0p+0},
    {0x1.24f8000000000p+17, -5, 0x1.86a0000000000p+17},
    {0x1.1ccf385ebc8a0p+1023, -308, 0x1.1ccf385ebc8a0p+1023},
    {0x1.8000000000000p+0, 400, 0x1.8000000000000p+0},
    {0x1.8000000000000p+0, -400, 0x0.0p+0},
    {0x1.fffffffffffffp+1023, -300, 0x1.ffffffe8c42f7p+1023},
};

TEST(PyRound, MatchesPythonRound) {
  for (const auto& c : kRoundCases)
    EXPECT_TRUE(same_double(c.expected, py_round(c.value, c.ndigits)))
        << py_float_repr(c.value) << " ndigits " << c.ndigits;
}

// Rounding to 0-3 decimals agrees with the printf reference (%.nf read back)
// on random values, ties (k + 0.5) / 10^n and their neighbours.
TEST(PyRound, FewDecimalsAgreeWithPrintfReference) {
  // A fixed non-zero seed keeps the run repeatable; the lambda below advances this state on each
  // call.
  std::uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    const int n = static_cast<int>(next() % 4);
    double v;
    if (i % 2 == 0) {
      // Even rounds use a whole number divided by 997, giving values between about -1003 and 1003
      // with long fractions, mostly away from ties.
      v = static_cast<double>(static_cast<std::int64_t>(next() % 2000000) - 1000000) / 997.0;
    } else {
      const double k = static_cast<double>(static_cast<std::int64_t>(next() % 200000) - 100000);
      // Odd rounds aim at ties. With k = 12 and n = 2 this gives 0.125, an exact tie; with k = 267
      // it gives 2.675, which binary cannot hold exactly, so the stored value decides the
      // direction.
      v = (k + 0.5) / std::pow(10.0, n);
      const int step = static_cast<int>(next() % 3) - 1;
      // Moves to the neighbouring double, up or down; the huge second argument only sets the
      // direction. This catches rounding that treats a near tie as a tie.
      if (step != 0) v = std::nextafter(v, step > 0 ? 1e300 : -1e300);
    }
    // The reference goes through text: print with n decimals, then read back. It relies on
    // format_fixed, which has its own table above. A small negative value prints as -0 and reads
    // back as -0.0, so signs are compared too.
    const double expected = c_strtod(format_fixed(v, n).c_str(), nullptr);
    ASSERT_TRUE(same_double(expected, py_round(v, n))) << py_float_repr(v) << " ndigits " << n;
  }
}

TEST(PyRound, NonFiniteUnchanged) {
  // Needs isnan because an equality check on NaN would fail even for a correct result.
  EXPECT_TRUE(std::isnan(py_round(kNaN, 2)));
  EXPECT_EQ(py_round(kInf, 2), kInf);
  EXPECT_EQ(py_round(-kInf, -3), -kInf);
}

struct RoundIntCase {
  double value;
  std::int64_t expected;
};
// Ties go to the even integer: 0.5 gives 0, while 1.5 and 2.5 both give 2. Values a little below
// and above 3.5 give 3 and 4. The last row is 2^52 + 1, already whole; adding 0.5 and taking the
// floor would go wrong there, because the sum is not representable and rounds up to the next
// integer.
const RoundIntCase kRoundIntCases[] = {
    {0x1.0000000000000p-1, 0LL},
    {0x1.8000000000000p+0, 2LL},
    {0x1.4000000000000p+1, 2LL},
    {-0x1.0000000000000p-1, 0LL},
    {-0x1.8000000000000p+0, -2LL},
    {-0x1.4000000000000p+1, -2LL},
    {0x1.bfffac1d29dc7p+1, 3LL},
    {0x1.c00000d6bf94dp+1, 4LL},
    {0x1.c6bf526340004p+49, 1000000000000000LL},
    {-0x1.c000000000000p+2, -7LL},
    {0x1.d6f3456000000p+26, 123456790LL},
    {0x1.0000000000001p+52, 4503599627370497LL},
};

TEST(PyRoundInt, HalfEven) {
  for (const auto& c : kRoundIntCases) EXPECT_EQ(py_round_int(c.value), c.expected) << py_float_repr(c.value);
}

TEST(PyRoundInt, NonFiniteThrows) {
  // An integer has no way to express these values, so this function throws where py_round hands
  // them back unchanged.
  EXPECT_THROW(py_round_int(kNaN), tvl::ValueError);
  EXPECT_THROW(py_round_int(kInf), tvl::ValueError);
  EXPECT_THROW(py_round_int(-kInf), tvl::ValueError);
}

// An empty optional means that the text must be rejected.
struct IntCase {
  const char* text;
  std::optional<std::int64_t> expected;
};
// Literals are split after hexadecimal escapes because such an escape takes in as many hex digits
// as follow: without the split, the 7 after \x0a would become part of the escape. Underscores are
// accepted only between two digits, a sign must touch its number, and leading zeros are fine. Both
// ends of the 64-bit range parse, and one step beyond either is rejected, not wrapped around.
const IntCase kIntCases[] = {
    {"0", 0LL},
    {"-0", 0LL},
    {"+5", 5LL},
    {" 42 ", 42LL},
    {"\x09""\x0a""7\x0b""\x0c""\x0d""", 7LL},
    {"\xc2""\xa0""12\xe3""\x80""\x80""", 12LL},
    {"1_000", 1000LL},
    {"1__0", std::nullopt},
    {"_1", std::nullopt},
    {"1_", std::nullopt},
    {"0x10", std::nullopt},
    {"1.0", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"- 5", std::nullopt},
    {"+-5", std::nullopt},
    {"007", 7LL},
    {"9223372036854775807", 9223372036854775807LL},
    {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    {"9223372036854775808", std::nullopt},
    {"-9223372036854775809", std::nullopt},
    {"\xd9""\xa1""\xd9""\xa2""", 12LL},
    {"12a", std::nullopt},
    {"1e3", std::nullopt},
    {"\x1c""3\x1f""", std::nullopt},
    {"\xe2""\x80""\x80""3\xe2""\x81""\x9f""", 3LL},
    {"\xe2""\x80""\x8b""3", std::nullopt},
};

TEST(ParsePyInt, AcceptsWhatPythonAccepts) {
  for (const auto& c : kIntCases) EXPECT_EQ(parse_py_int(c.text), c.expected) << c.text;
}

TEST(ParsePyInt, EmbeddedNulRejected) {
  // The length is given explicitly so that the NUL is part of the input. Passed as a plain C
  // string, the text would end after 12 and parse successfully.
  EXPECT_EQ(parse_py_int(std::string_view("12\0", 3)), std::nullopt);
}

struct FloatCase {
  const char* text;
  std::optional<double> expected;
};
// Digits may be missing on one side of the point but not on both, and an underscore needs a digit
// on either side, in the exponent as well: 1e1_0 is 1e10. Too large a number is not a failure but
// becomes infinity, and too small a one becomes zero. The last row lies just beyond the largest
// double and therefore rounds to infinity.
const FloatCase kFloatCases[] = {
    {"1e5", 0x1.86a0000000000p+16},
    {".5", 0x1.0000000000000p-1},
    {"5.", 0x1.4000000000000p+2},
    {"inf", kInf},
    {"-Infinity", -kInf},
    {"nan", kNaN},
    {"-nan", kNaN},
    {"+NaN", kNaN},
    {"iNfInItY", kInf},
    {"", std::nullopt},
    {"1e", std::nullopt},
    {"0x10", std::nullopt},
    {"1__0", std::nullopt},
    {"1_0", 0x1.4000000000000p+3},
    {"1_0.5", 0x1.5000000000000p+3},
    {"1_.5", std::nullopt},
    {"1._5", std::nullopt},
    {"1e1_0", 0x1.2a05f20000000p+33},
    {"1e_5", std::nullopt},
    {" 3.25 ", 0x1.a000000000000p+1},
    {"\xc2""\xa0""-2.5e-3\xe2""\x80""\xa9""", -0x1.47ae147ae147bp-9},
    {"1e400", kInf},
    {"-1e400", -kInf},
    {"1e-400", 0x0.0p+0},
    {".", std::nullopt},
    {"e5", std::nullopt},
    {"+.5e+2", 0x1.9000000000000p+5},
    {"1.5e+", std::nullopt},
    {"infinit", std::nullopt},
    {"in f", std::nullopt},
    {"1_e5", std::nullopt},
    {"\xd9""\xa1"".\xd9""\xa2""", 0x1.3333333333333p+0},
    {"0.1", 0x1.999999999999ap-4},
    {"123456789012345678901234567890", 0x1.8ee90ff6c373ep+96},
    {"1.7976931348623159e308", kInf},
};

TEST(ParsePyFloat, AcceptsWhatPythonAccepts) {
  for (const auto& c : kFloatCases) {
    auto got = parse_py_float(c.text);
    // Compares presence first and stops on a difference, so that inside the branch below both
    // optionals are known to hold a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_TRUE(same_double(*c.expected, *got)) << c.text;
    }
  }
}

}  // namespace
