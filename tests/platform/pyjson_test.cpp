/*
 * Compares loads() and dumps(), which read and write JSON in the manner of Python's json module,
 * with fixed expected texts. Two tables carry much of it: documents read and written back under
 * several option sets, and broken documents with the exact message and position. Further tests
 * build values by hand or feed edge cases such as bytes that are not UTF-8, lone surrogates,
 * repeated keys, deep nesting and numbers at the limits of 64 bits. Others cover member access and
 * the float and int readings of decoded values, where failures must carry Python's wording. The
 * tests share no changing state.
 */
#include "platform/pyjson.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "platform/numbers.hpp"

namespace {

using tvl::Json;
using tvl::pyjson::DumpOptions;
using tvl::pyjson::dumps;
using tvl::pyjson::JsonDecodeError;
using tvl::pyjson::loads;
using tvl::pyjson::LoadOptions;

// Sets the four options in the order in which the table below gives them in braces. An indent of
// -1 keeps the output on one line, 0 breaks lines without indenting, and a positive number is the
// count of spaces per level.
DumpOptions opts(bool ensure_ascii, bool compact, int indent, bool sort_keys) {
  DumpOptions o;
  o.ensure_ascii = ensure_ascii;
  o.compact = compact;
  o.indent = indent;
  o.sort_keys = sort_keys;
  return o;
}

// Each document is parsed by loads() and written back by dumps(); the
// expected text is what json.dumps(json.loads(doc), ...) gives in Python 3.
struct RoundTripCase {
  const char* doc;
  // Braces fill ensure_ascii, compact, indent and sort_keys in that order, so swapping two of the
  // bools in the struct would silently change the cases. An empty pair takes the defaults, and the
  // expected texts show what these are: raw UTF-8, a space after separators, one line, keys in the
  // order of the document.
  DumpOptions options;
  // Line breaks and non-ASCII bytes are hex escapes, and the literal is split after them because
  // such an escape takes in as many hex digits as follow: \x0a directly before 1.5 would be read
  // as \x0a1, while two adjacent literals give a line break and then 1.5.
  const char* expected;
};
// Each document comes with the same seven option sets, so it fills a block of seven rows. The rows
// pin down that -0 is an integer and loses its sign while -0.0 keeps it; that a float turns to
// exponent form at 1e16, with 1000000000000000.0 still written out; that \/ comes back as a plain
// slash; and that DEL is escaped under ensure_ascii and raw otherwise. With compact and an indent
// together, lines still break but the space after the colon goes.
const RoundTripCase kRoundTrips[] = {
    {"{}", {}, "{}"},
    {"{}", {true, false, -1, false}, "{}"},
    {"{}", {false, true, -1, false}, "{}"},
    {"{}", {false, false, 2, false}, "{}"},
    {"{}", {true, false, 0, false}, "{}"},
    {"{}", {false, false, -1, true}, "{}"},
    {"{}", {false, true, 4, true}, "{}"},
    {"[]", {}, "[]"},
    {"[]", {true, false, -1, false}, "[]"},
    {"[]", {false, true, -1, false}, "[]"},
    {"[]", {false, false, 2, false}, "[]"},
    {"[]", {true, false, 0, false}, "[]"},
    {"[]", {false, false, -1, true}, "[]"},
    {"[]", {false, true, 4, true}, "[]"},
    {"null", {}, "null"},
    {"null", {true, false, -1, false}, "null"},
    {"null", {false, true, -1, false}, "null"},
    {"null", {false, false, 2, false}, "null"},
    {"null", {true, false, 0, false}, "null"},
    {"null", {false, false, -1, true}, "null"},
    {"null", {false, true, 4, true}, "null"},
    {"true", {}, "true"},
    {"true", {true, false, -1, false}, "true"},
    {"true", {false, true, -1, false}, "true"},
    {"true", {false, false, 2, false}, "true"},
    {"true", {true, false, 0, false}, "true"},
    {"true", {false, false, -1, true}, "true"},
    {"true", {false, true, 4, true}, "true"},
    {"false", {}, "false"},
    {"false", {true, false, -1, false}, "false"},
    {"false", {false, true, -1, false}, "false"},
    {"false", {false, false, 2, false}, "false"},
    {"false", {true, false, 0, false}, "false"},
    {"false", {false, false, -1, true}, "false"},
    {"false", {false, true, 4, true}, "false"},
    {"0", {}, "0"},
    {"0", {true, false, -1, false}, "0"},
    {"0", {false, true, -1, false}, "0"},
    {"0", {false, false, 2, false}, "0"},
    {"0", {true, false, 0, false}, "0"},
    {"0", {false, false, -1, true}, "0"},
    {"0", {false, true, 4, true}, "0"},
    {"-0", {}, "0"},
    {"-0", {true, false, -1, false}, "0"},
    {"-0", {false, true, -1, false}, "0"},
    {"-0", {false, false, 2, false}, "0"},
    {"-0", {true, false, 0, false}, "0"},
    {"-0", {false, false, -1, true}, "0"},
    {"-0", {false, true, 4, true}, "0"},
    {"1.0", {}, "1.0"},
    {"1.0", {true, false, -1, false}, "1.0"},
    {"1.0", {false, true, -1, false}, "1.0"},
    {"1.0", {false, false, 2, false}, "1.0"},
    {"1.0", {true, false, 0, false}, "1.0"},
    {"1.0", {false, false, -1, true}, "1.0"},
    {"1.0", {false, true, 4, true}, "1.0"},
    {"-0.0", {}, "-0.0"},
    {"-0.0", {true, false, -1, false}, "-0.0"},
    {"-0.0", {false, true, -1, false}, "-0.0"},
    {"-0.0", {false, false, 2, false}, "-0.0"},
    {"-0.0", {true, false, 0, false}, "-0.0"},
    {"-0.0", {false, false, -1, true}, "-0.0"},
    {"-0.0", {false, true, 4, true}, "-0.0"},
    {"10.0", {}, "10.0"},
    {"10.0", {true, false, -1, false}, "10.0"},
    {"10.0", {false, true, -1, false}, "10.0"},
    {"10.0", {false, false, 2, false}, "10.0"},
    {"10.0", {true, false, 0, false}, "10.0"},
    {"10.0", {false, false, -1, true}, "10.0"},
    {"10.0", {false, true, 4, true}, "10.0"},
    {"0.1", {}, "0.1"},
    {"0.1", {true, false, -1, false}, "0.1"},
    {"0.1", {false, true, -1, false}, "0.1"},
    {"0.1", {false, false, 2, false}, "0.1"},
    {"0.1", {true, false, 0, false}, "0.1"},
    {"0.1", {false, false, -1, true}, "0.1"},
    {"0.1", {false, true, 4, true}, "0.1"},
    {"1e-05", {}, "1e-05"},
    {"1e-05", {true, false, -1, false}, "1e-05"},
    {"1e-05", {false, true, -1, false}, "1e-05"},
    {"1e-05", {false, false, 2, false}, "1e-05"},
    {"1e-05", {true, false, 0, false}, "1e-05"},
    {"1e-05", {false, false, -1, true}, "1e-05"},
    {"1e-05", {false, true, 4, true}, "1e-05"},
    {"1E16", {}, "1e+16"},
    {"1E16", {true, false, -1, false}, "1e+16"},
    {"1E16", {false, true, -1, false}, "1e+16"},
    {"1E16", {false, false, 2, false}, "1e+16"},
    {"1E16", {true, false, 0, false}, "1e+16"},
    {"1E16", {false, false, -1, true}, "1e+16"},
    {"1E16", {false, true, 4, true}, "1e+16"},
    {"1e+16", {}, "1e+16"},
    {"1e+16", {true, false, -1, false}, "1e+16"},
    {"1e+16", {false, true, -1, false}, "1e+16"},
    {"1e+16", {false, false, 2, false}, "1e+16"},
    {"1e+16", {true, false, 0, false}, "1e+16"},
    {"1e+16", {false, false, -1, true}, "1e+16"},
    {"1e+16", {false, true, 4, true}, "1e+16"},
    {"1000000000000000.0", {}, "1000000000000000.0"},
    {"1000000000000000.0", {true, false, -1, false}, "1000000000000000.0"},
    {"1000000000000000.0", {false, true, -1, false}, "1000000000000000.0"},
    {"1000000000000000.0", {false, false, 2, false}, "1000000000000000.0"},
    {"1000000000000000.0", {true, false, 0, false}, "1000000000000000.0"},
    {"1000000000000000.0", {false, false, -1, true}, "1000000000000000.0"},
    {"1000000000000000.0", {false, true, 4, true}, "1000000000000000.0"},
    {"123456789012345678", {}, "123456789012345678"},
    {"123456789012345678", {true, false, -1, false}, "123456789012345678"},
    {"123456789012345678", {false, true, -1, false}, "123456789012345678"},
    {"123456789012345678", {false, false, 2, false}, "123456789012345678"},
    {"123456789012345678", {true, false, 0, false}, "123456789012345678"},
    {"123456789012345678", {false, false, -1, true}, "123456789012345678"},
    {"123456789012345678", {false, true, 4, true}, "123456789012345678"},
    {"18446744073709551615", {}, "18446744073709551615"},
    {"18446744073709551615", {true, false, -1, false}, "18446744073709551615"},
    {"18446744073709551615", {false, true, -1, false}, "18446744073709551615"},
    {"18446744073709551615", {false, false, 2, false}, "18446744073709551615"},
    {"18446744073709551615", {true, false, 0, false}, "18446744073709551615"},
    {"18446744073709551615", {false, false, -1, true}, "18446744073709551615"},
    {"18446744073709551615", {false, true, 4, true}, "18446744073709551615"},
    {"-9223372036854775808", {}, "-9223372036854775808"},
    {"-9223372036854775808", {true, false, -1, false}, "-9223372036854775808"},
    {"-9223372036854775808", {false, true, -1, false}, "-9223372036854775808"},
    {"-9223372036854775808", {false, false, 2, false}, "-9223372036854775808"},
    {"-9223372036854775808", {true, false, 0, false}, "-9223372036854775808"},
    {"-9223372036854775808", {false, false, -1, true}, "-9223372036854775808"},
    {"-9223372036854775808", {false, true, 4, true}, "-9223372036854775808"},
    {"NaN", {}, "NaN"},
    {"NaN", {true, false, -1, false}, "NaN"},
    {"NaN", {false, true, -1, false}, "NaN"},
    {"NaN", {false, false, 2, false}, "NaN"},
    {"NaN", {true, false, 0, false}, "NaN"},
    {"NaN", {false, false, -1, true}, "NaN"},
    {"NaN", {false, true, 4, true}, "NaN"},
    {"Infinity", {}, "Infinity"},
    {"Infinity", {true, false, -1, false}, "Infinity"},
    {"Infinity", {false, true, -1, false}, "Infinity"},
    {"Infinity", {false, false, 2, false}, "Infinity"},
    {"Infinity", {true, false, 0, false}, "Infinity"},
    {"Infinity", {false, false, -1, true}, "Infinity"},
    {"Infinity", {false, true, 4, true}, "Infinity"},
    {"-Infinity", {}, "-Infinity"},
    {"-Infinity", {true, false, -1, false}, "-Infinity"},
    {"-Infinity", {false, true, -1, false}, "-Infinity"},
    {"-Infinity", {false, false, 2, false}, "-Infinity"},
    {"-Infinity", {true, false, 0, false}, "-Infinity"},
    {"-Infinity", {false, false, -1, true}, "-Infinity"},
    {"-Infinity", {false, true, 4, true}, "-Infinity"},
    {"[NaN, Infinity, -Infinity, 1.5e300]", {}, "[NaN, Infinity, -Infinity, 1.5e+300]"},
    {"[NaN, Infinity, -Infinity, 1.5e300]", {true, false, -1, false}, "[NaN, Infinity, -Infinity, 1.5e+300]"},
    {"[NaN, Infinity, -Infinity, 1.5e300]", {false, true, -1, false}, "[NaN,Infinity,-Infinity,1.5e+300]"},
    {"[NaN, Infinity, -Infinity, 1.5e300]", {false, false, 2, false}, "[\x0a""  NaN,\x0a""  Infinity,\x0a""  -Infinity,\x0a""  1.5e+300\x0a""]"},
    {"[NaN, Infinity, -Infinity, 1.5e300]", {true, false, 0, false}, "[\x0a""NaN,\x0a""Infinity,\x0a""-Infinity,\x0a""1.5e+300\x0a""]"},
    {"[NaN, Infinity, -Infinity, 1.5e300]", {false, false, -1, true}, "[NaN, Infinity, -Infinity, 1.5e+300]"},
    {"[NaN, Infinity, -Infinity, 1.5e300]", {false, true, 4, true}, "[\x0a""    NaN,\x0a""    Infinity,\x0a""    -Infinity,\x0a""    1.5e+300\x0a""]"},
    {"\"plain\"", {}, "\"plain\""},
    {"\"plain\"", {true, false, -1, false}, "\"plain\""},
    {"\"plain\"", {false, true, -1, false}, "\"plain\""},
    {"\"plain\"", {false, false, 2, false}, "\"plain\""},
    {"\"plain\"", {true, false, 0, false}, "\"plain\""},
    {"\"plain\"", {false, false, -1, true}, "\"plain\""},
    {"\"plain\"", {false, true, 4, true}, "\"plain\""},
    {"\"q\\\"b\\\\s\\/n\\nr\\rt\\tb\\bf\\f\"", {}, "\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\""},
    {"\"q\\\"b\\\\s\\/n\\nr\\rt\\tb\\bf\\f\"", {true, false, -1, false}, "\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\""},
    {"\"q\\\"b\\\\s\\/n\\nr\\rt\\tb\\bf\\f\"", {false, true, -1, false}, "\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\""},
    {"\"q\\\"b\\\\s\\/n\\nr\\rt\\tb\\bf\\f\"", {false, false, 2, false}, "\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\""},
    {"\"q\\\"b\\\\s\\/n\\nr\\rt\\tb\\bf\\f\"", {true, false, 0, false}, "\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\""},
    {"\"q\\\"b\\\\s\\/n\\nr\\rt\\tb\\bf\\f\"", {false, false, -1, true}, "\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\""},
    {"\"q\\\"b\\\\s\\/n\\nr\\rt\\tb\\bf\\f\"", {false, true, 4, true}, "\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\""},
    {"\"\\u0000\\u0001\\u001f\\u007f \\u0080\"", {}, "\"\\u0000\\u0001\\u001f\x7f"" \xc2""\x80""\""},
    {"\"\\u0000\\u0001\\u001f\\u007f \\u0080\"", {true, false, -1, false}, "\"\\u0000\\u0001\\u001f\\u007f \\u0080\""},
    {"\"\\u0000\\u0001\\u001f\\u007f \\u0080\"", {false, true, -1, false}, "\"\\u0000\\u0001\\u001f\x7f"" \xc2""\x80""\""},
    {"\"\\u0000\\u0001\\u001f\\u007f \\u0080\"", {false, false, 2, false}, "\"\\u0000\\u0001\\u001f\x7f"" \xc2""\x80""\""},
    {"\"\\u0000\\u0001\\u001f\\u007f \\u0080\"", {true, false, 0, false}, "\"\\u0000\\u0001\\u001f\\u007f \\u0080\""},
    {"\"\\u0000\\u0001\\u001f\\u007f \\u0080\"", {false, false, -1, true}, "\"\\u0000\\u0001\\u001f\x7f"" \xc2""\x80""\""},
    {"\"\\u0000\\u0001\\u001f\\u007f \\u0080\"", {false, true, 4, true}, "\"\\u0000\\u0001\\u001f\x7f"" \xc2""\x80""\""},
    {"\"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00 \\u2028\\u2029 \\u0085 \\ufeff\"", {}, "\"caf\xc3""\xa9"" \xe4""\xb8""\xad""\xe6""\x96""\x87"" \xf0""\x9f""\x98""\x80"" \xe2""\x80""\xa8""\xe2""\x80""\xa9"" \xc2""\x85"" \xef""\xbb""\xbf""\""},
    {"\"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00 \\u2028\\u2029 \\u0085 \\ufeff\"", {true, false, -1, false}, "\"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00 \\u2028\\u2029 \\u0085 \\ufeff\""},
    {"\"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00 \\u2028\\u2029 \\u0085 \\ufeff\"", {false, true, -1, false}, "\"caf\xc3""\xa9"" \xe4""\xb8""\xad""\xe6""\x96""\x87"" \xf0""\x9f""\x98""\x80"" \xe2""\x80""\xa8""\xe2""\x80""\xa9"" \xc2""\x85"" \xef""\xbb""\xbf""\""},
    {"\"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00 \\u2028\\u2029 \\u0085 \\ufeff\"", {false, false, 2, false}, "\"caf\xc3""\xa9"" \xe4""\xb8""\xad""\xe6""\x96""\x87"" \xf0""\x9f""\x98""\x80"" \xe2""\x80""\xa8""\xe2""\x80""\xa9"" \xc2""\x85"" \xef""\xbb""\xbf""\""},
    {"\"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00 \\u2028\\u2029 \\u0085 \\ufeff\"", {true, false, 0, false}, "\"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00 \\u2028\\u2029 \\u0085 \\ufeff\""},
    {"\"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00 \\u2028\\u2029 \\u0085 \\ufeff\"", {false, false, -1, true}, "\"caf\xc3""\xa9"" \xe4""\xb8""\xad""\xe6""\x96""\x87"" \xf0""\x9f""\x98""\x80"" \xe2""\x80""\xa8""\xe2""\x80""\xa9"" \xc2""\x85"" \xef""\xbb""\xbf""\""},
    {"\"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00 \\u2028\\u2029 \\u0085 \\ufeff\"", {false, true, 4, true}, "\"caf\xc3""\xa9"" \xe4""\xb8""\xad""\xe6""\x96""\x87"" \xf0""\x9f""\x98""\x80"" \xe2""\x80""\xa8""\xe2""\x80""\xa9"" \xc2""\x85"" \xef""\xbb""\xbf""\""},
    {"{\"b\": 1, \"a\": [1, 2, {\"c\": {}}], \"\": [], \"z\": {\"y\": null}}", {}, "{\"b\": 1, \"a\": [1, 2, {\"c\": {}}], \"\": [], \"z\": {\"y\": null}}"},
    {"{\"b\": 1, \"a\": [1, 2, {\"c\": {}}], \"\": [], \"z\": {\"y\": null}}", {true, false, -1, false}, "{\"b\": 1, \"a\": [1, 2, {\"c\": {}}], \"\": [], \"z\": {\"y\": null}}"},
    {"{\"b\": 1, \"a\": [1, 2, {\"c\": {}}], \"\": [], \"z\": {\"y\": null}}", {false, true, -1, false}, "{\"b\":1,\"a\":[1,2,{\"c\":{}}],\"\":[],\"z\":{\"y\":null}}"},
    {"{\"b\": 1, \"a\": [1, 2, {\"c\": {}}], \"\": [], \"z\": {\"y\": null}}", {false, false, 2, false}, "{\x0a""  \"b\": 1,\x0a""  \"a\": [\x0a""    1,\x0a""    2,\x0a""    {\x0a""      \"c\": {}\x0a""    }\x0a""  ],\x0a""  \"\": [],\x0a""  \"z\": {\x0a""    \"y\": null\x0a""  }\x0a""}"},
    {"{\"b\": 1, \"a\": [1, 2, {\"c\": {}}], \"\": [], \"z\": {\"y\": null}}", {true, false, 0, false}, "{\x0a""\"b\": 1,\x0a""\"a\": [\x0a""1,\x0a""2,\x0a""{\x0a""\"c\": {}\x0a""}\x0a""],\x0a""\"\": [],\x0a""\"z\": {\x0a""\"y\": null\x0a""}\x0a""}"},
    {"{\"b\": 1, \"a\": [1, 2, {\"c\": {}}], \"\": [], \"z\": {\"y\": null}}", {false, false, -1, true}, "{\"\": [], \"a\": [1, 2, {\"c\": {}}], \"b\": 1, \"z\": {\"y\": null}}"},
    {"{\"b\": 1, \"a\": [1, 2, {\"c\": {}}], \"\": [], \"z\": {\"y\": null}}", {false, true, 4, true}, "{\x0a""    \"\":[],\x0a""    \"a\":[\x0a""        1,\x0a""        2,\x0a""        {\x0a""            \"c\":{}\x0a""        }\x0a""    ],\x0a""    \"b\":1,\x0a""    \"z\":{\x0a""        \"y\":null\x0a""    }\x0a""}"},
    {"[[[]], [{}], [1, [2, [3]]]]", {}, "[[[]], [{}], [1, [2, [3]]]]"},
    {"[[[]], [{}], [1, [2, [3]]]]", {true, false, -1, false}, "[[[]], [{}], [1, [2, [3]]]]"},
    {"[[[]], [{}], [1, [2, [3]]]]", {false, true, -1, false}, "[[[]],[{}],[1,[2,[3]]]]"},
    {"[[[]], [{}], [1, [2, [3]]]]", {false, false, 2, false}, "[\x0a""  [\x0a""    []\x0a""  ],\x0a""  [\x0a""    {}\x0a""  ],\x0a""  [\x0a""    1,\x0a""    [\x0a""      2,\x0a""      [\x0a""        3\x0a""      ]\x0a""    ]\x0a""  ]\x0a""]"},
    {"[[[]], [{}], [1, [2, [3]]]]", {true, false, 0, false}, "[\x0a""[\x0a""[]\x0a""],\x0a""[\x0a""{}\x0a""],\x0a""[\x0a""1,\x0a""[\x0a""2,\x0a""[\x0a""3\x0a""]\x0a""]\x0a""]\x0a""]"},
    {"[[[]], [{}], [1, [2, [3]]]]", {false, false, -1, true}, "[[[]], [{}], [1, [2, [3]]]]"},
    {"[[[]], [{}], [1, [2, [3]]]]", {false, true, 4, true}, "[\x0a""    [\x0a""        []\x0a""    ],\x0a""    [\x0a""        {}\x0a""    ],\x0a""    [\x0a""        1,\x0a""        [\x0a""            2,\x0a""            [\x0a""                3\x0a""            ]\x0a""        ]\x0a""    ]\x0a""]"},
    {"{\"k\": \"v\", \"k\": \"w\", \"j\": 1}", {}, "{\"k\": \"w\", \"j\": 1}"},
    {"{\"k\": \"v\", \"k\": \"w\", \"j\": 1}", {true, false, -1, false}, "{\"k\": \"w\", \"j\": 1}"},
    {"{\"k\": \"v\", \"k\": \"w\", \"j\": 1}", {false, true, -1, false}, "{\"k\":\"w\",\"j\":1}"},
    {"{\"k\": \"v\", \"k\": \"w\", \"j\": 1}", {false, false, 2, false}, "{\x0a""  \"k\": \"w\",\x0a""  \"j\": 1\x0a""}"},
    {"{\"k\": \"v\", \"k\": \"w\", \"j\": 1}", {true, false, 0, false}, "{\x0a""\"k\": \"w\",\x0a""\"j\": 1\x0a""}"},
    {"{\"k\": \"v\", \"k\": \"w\", \"j\": 1}", {false, false, -1, true}, "{\"j\": 1, \"k\": \"w\"}"},
    {"{\"k\": \"v\", \"k\": \"w\", \"j\": 1}", {false, true, 4, true}, "{\x0a""    \"j\":1,\x0a""    \"k\":\"w\"\x0a""}"},
    {"[1.5, 2.25, 3e-07, 1e22, 12345.6789, -0.000123]", {}, "[1.5, 2.25, 3e-07, 1e+22, 12345.6789, -0.000123]"},
    {"[1.5, 2.25, 3e-07, 1e22, 12345.6789, -0.000123]", {true, false, -1, false}, "[1.5, 2.25, 3e-07, 1e+22, 12345.6789, -0.000123]"},
    {"[1.5, 2.25, 3e-07, 1e22, 12345.6789, -0.000123]", {false, true, -1, false}, "[1.5,2.25,3e-07,1e+22,12345.6789,-0.000123]"},
    {"[1.5, 2.25, 3e-07, 1e22, 12345.6789, -0.000123]", {false, false, 2, false}, "[\x0a""  1.5,\x0a""  2.25,\x0a""  3e-07,\x0a""  1e+22,\x0a""  12345.6789,\x0a""  -0.000123\x0a""]"},
    {"[1.5, 2.25, 3e-07, 1e22, 12345.6789, -0.000123]", {true, false, 0, false}, "[\x0a""1.5,\x0a""2.25,\x0a""3e-07,\x0a""1e+22,\x0a""12345.6789,\x0a""-0.000123\x0a""]"},
    {"[1.5, 2.25, 3e-07, 1e22, 12345.6789, -0.000123]", {false, false, -1, true}, "[1.5, 2.25, 3e-07, 1e+22, 12345.6789, -0.000123]"},
    {"[1.5, 2.25, 3e-07, 1e22, 12345.6789, -0.000123]", {false, true, 4, true}, "[\x0a""    1.5,\x0a""    2.25,\x0a""    3e-07,\x0a""    1e+22,\x0a""    12345.6789,\x0a""    -0.000123\x0a""]"},
};

TEST(PyJson, RoundTripMatchesPython) {
  for (const auto& c : kRoundTrips) {
    // The value goes through the parser first, so a row can fail through loads() as well as
    // through dumps(); the message gives document and options to tell the rows apart.
    Json v = loads(c.doc);
    EXPECT_EQ(dumps(v, c.options), c.expected)
        << c.doc << " ensure_ascii=" << c.options.ensure_ascii << " compact=" << c.options.compact
        << " indent=" << c.options.indent << " sort_keys=" << c.options.sort_keys;
  }
}

struct ErrorCase {
  const char* doc;
  // Line and column count from 1, char from 0, and the three must agree: an error at char 12 after
  // a line break at char 7 is in column 12 - 7 = 5. Positions count characters, not bytes: after a
  // quoted string of a two-byte and a three-byte character and a space, the stray x is at char 5,
  // though at byte 8.
  const char* message;
};
const ErrorCase kErrors[] = {
    {"", "Expecting value: line 1 column 1 (char 0)"},
    {"  ", "Expecting value: line 1 column 3 (char 2)"},
    {"x", "Expecting value: line 1 column 1 (char 0)"},
    {"[", "Expecting value: line 1 column 2 (char 1)"},
    {"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
    {"[1,", "Expecting value: line 1 column 4 (char 3)"},
    {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
    {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
    {"{\"a\"", "Expecting ':' delimiter: line 1 column 5 (char 4)"},
    {"{\"a\":", "Expecting value: line 1 column 6 (char 5)"},
    {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
    {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
    {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
    {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
    {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
    {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
    {"\"a\x01""b\"", "Invalid control character at: line 1 column 3 (char 2)"},
    {"\"a\\x\"", "Invalid \\escape: line 1 column 3 (char 2)"},
    {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
    {"\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
    {"\"\\u1234", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
    {"\"\\ud800\\u12\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
    {"1 2", "Extra data: line 1 column 3 (char 2)"},
    {"{} x", "Extra data: line 1 column 4 (char 3)"},
    {"\x0a""\x0a""  [1,\x0a""  2,,]", "Expecting value: line 4 column 5 (char 12)"},
    {"\"\xc3""\xa9""\xe4""\xb8""\xad""\" x", "Extra data: line 1 column 6 (char 5)"},
    {"[\"\xf0""\x9f""\x98""\x80""\", x]", "Expecting value: line 1 column 7 (char 6)"},
    {"-", "Expecting value: line 1 column 1 (char 0)"},
    {"--1", "Expecting value: line 1 column 1 (char 0)"},
    {"01", "Extra data: line 1 column 2 (char 1)"},
    {"1.", "Extra data: line 1 column 2 (char 1)"},
    {".5", "Expecting value: line 1 column 1 (char 0)"},
    {"tru", "Expecting value: line 1 column 1 (char 0)"},
    {"nul", "Expecting value: line 1 column 1 (char 0)"},
    {"[1] ]", "Extra data: line 1 column 5 (char 4)"},
    {"\xef""\xbb""\xbf""[]", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
    {"{\"a\":1}}", "Extra data: line 1 column 8 (char 7)"},
    {"[1,\x09""\x0d""\x0a""}", "Expecting value: line 2 column 1 (char 6)"},
    {"\"\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
    {"\"\\u", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
    {"[NaN, -NaN]", "Expecting value: line 1 column 7 (char 6)"},
    {"-Inf", "Expecting value: line 1 column 1 (char 0)"},
    {"[1e]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
    {"{\"\xc3""\xa9""\": ]", "Expecting value: line 1 column 7 (char 6)"},
    {"{\"a\":1,\"a\":}", "Expecting value: line 1 column 12 (char 11)"},
};

TEST(PyJson, DecodeErrorsMatchPython) {
  for (const auto& c : kErrors) {
    try {
      loads(c.doc);
      // A missing exception is noted and the loop goes on, so one run shows all rows of this kind.
      // An exception of an unrelated type is not caught here and fails the test as a whole.
      ADD_FAILURE() << "no error for " << c.doc;
    } catch (const JsonDecodeError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.doc;
    }
  }
}

TEST(PyJson, IntegersAndFloatsStayApart) {
  Json v = Json::object();
  // An int and a double of the same value must stay different in the output, 1 and 1.0, because
  // Python keeps the two types apart.
  v["i"] = 1;
  v["f"] = 1.0;
  // The largest unsigned 64-bit number; passed through a signed type it would be written as -1.
  v["u"] = std::numeric_limits<std::uint64_t>::max();
  v["n"] = std::numeric_limits<std::int64_t>::min();
  // A whole number, but large enough for exponent form. 0.0001 is the other edge: it is still
  // written out, while 1e-05 in the table above is not.
  v["big"] = 1e16;
  v["small"] = 0.0001;
  EXPECT_EQ(dumps(v), R"({"i": 1, "f": 1.0, "u": 18446744073709551615, "n": -9223372036854775808, "big": 1e+16, "small": 0.0001})");

  // The spelling decides the type: a point or an exponent makes a float, so 1e2 is one and is
  // written as 100.0, while 1 and -0 are integers and -0 becomes 0.
  Json parsed = loads(R"([1, 1.0, 1e2, -0, 18446744073709551615, 18446744073709551616, -9223372036854775809])");
  EXPECT_TRUE(parsed[0].is_number_integer());
  EXPECT_TRUE(parsed[1].is_number_float());
  EXPECT_TRUE(parsed[2].is_number_float());
  EXPECT_TRUE(parsed[3].is_number_integer());
  EXPECT_TRUE(parsed[4].is_number_unsigned());
  // 18446744073709551616 is 2^64, one above the largest unsigned value, and the next entry is one
  // below the smallest signed one. Neither is an error: both become floats and lose digits, as the
  // text written below shows.
  EXPECT_TRUE(parsed[5].is_number_float());  // beyond 64 bits
  EXPECT_TRUE(parsed[6].is_number_float());
  EXPECT_EQ(dumps(parsed), "[1, 1.0, 100.0, 0, 18446744073709551615, 1.8446744073709552e+19, -9.223372036854776e+18]");
}

TEST(PyJson, InvalidUtf8IsWrittenAsReplacementCharacter) {
  // An ffmpeg error tail cut in the middle of a character, a Latin-1 path.
  Json v = Json::object();
  // E4 B8 are the first two bytes of a three-byte character, and the cut sequence becomes one
  // U+FFFD. FF and FE can't occur in UTF-8 at all and are replaced one by one, so the text gets
  // three marks in all.
  v["error"] = std::string("bad \xe4\xb8 tail \xff\xfe end");
  // E9 would open a three-byte character, but a full stop follows: the byte is replaced and the
  // full stop is kept.
  v["path"] = std::string("/tmp/caf\xe9.mp4");
  EXPECT_EQ(dumps(v), "{\"error\": \"bad \xef\xbf\xbd tail \xef\xbf\xbd\xef\xbf\xbd end\", "
                      "\"path\": \"/tmp/caf\xef\xbf\xbd.mp4\"}");
  EXPECT_EQ(dumps(v, opts(true, false, -1, false)),
            R"({"error": "bad \ufffd tail \ufffd\ufffd end", "path": "/tmp/caf\ufffd.mp4"})");
  // Invalid bytes in keys too.
  Json k = Json::object();
  // C0 can't start a valid sequence (C0 80 would be an overlong form of NUL), so the two bytes are
  // replaced singly.
  k[std::string("\xc0\x80")] = 1;
  EXPECT_EQ(dumps(k), "{\"\xef\xbf\xbd\xef\xbf\xbd\": 1}");
}

TEST(PyJson, EscapesControlAndAsciiRanges) {
  std::string all;
  // Starts at 0, so the string holds a NUL; it is built with push_back because a C string would
  // end there.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  Json v = all;
  const std::string expected_raw =
      R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
      R"( !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~)";
  EXPECT_EQ(dumps(v), expected_raw + "\x7f\"");
  EXPECT_EQ(dumps(v, opts(true, false, -1, false)), expected_raw + "\\u007f\"");
}

TEST(PyJson, LoneSurrogatesBecomeReplacementCharacter) {
  // Three kinds of lone half: a high one at the end of the string, a low one without a high before
  // it, and a high one followed by a letter. The pair is joined: 0x10000 + 0x3D * 0x400 + 0x200 =
  // 0x1F600, which takes four bytes in UTF-8.
  Json v = loads(R"(["\ud800", "\udfff x", "\ud83d\ude00", "\ud83dA"])");
  EXPECT_EQ(v[0].get<std::string>(), "\xef\xbf\xbd");
  EXPECT_EQ(v[1].get<std::string>(), "\xef\xbf\xbd x");
  EXPECT_EQ(v[2].get<std::string>(), "\xf0\x9f\x98\x80");
  // The letter after the lone half is not swallowed. The literal is split because A is a hex digit
  // and would be taken into the escape \xbd.
  EXPECT_EQ(v[3].get<std::string>(), "\xef\xbf\xbd" "A");
}

TEST(PyJson, RepeatedKeyKeepsFirstPositionAndLastValue) {
  // The second a overwrites the value in the place the first one holds, as in a Python dict.
  // Appending would leave two entries, and erasing the first would move a behind b.
  Json v = loads(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(dumps(v), R"({"a": 3, "b": 2})");
  // Many keys: still one entry per key.
  std::string doc = "{";
  // 5000 members over 1000 names, five for each, so the last value of k0 is 4000 and that of k999
  // is 4999.
  for (int i = 0; i < 5000; ++i) doc += "\"k" + std::to_string(i % 1000) + "\": " + std::to_string(i) + ",";
  // Overwrites the last comma, since a comma before the closing brace is a decode error.
  doc.back() = '}';
  Json many = loads(doc);
  ASSERT_EQ(many.size(), 1000u);
  EXPECT_EQ(many.begin().key(), "k0");
  EXPECT_EQ(many["k0"].get<int>(), 4000);
  EXPECT_EQ(many["k999"].get<int>(), 4999);
}

TEST(PyJson, NestingDepthIsLimited) {
  // 900 levels must pass, so the limit lies no lower than that; its exact value is not fixed here.
  std::string ok(900, '[');
  ok += std::string(900, ']');
  EXPECT_NO_THROW(loads(ok));
  // Without a limit, a parser that calls itself for each bracket could run out of stack here and
  // crash. The input must end in the usual decode error instead.
  std::string hostile(200000, '[');
  EXPECT_THROW(loads(hostile), JsonDecodeError);
  std::string objects;
  // Each piece opens a brace and stops right before the value, where the next piece goes, so the
  // nesting grows by one per piece, to 100000.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_THROW(loads(objects), JsonDecodeError);
}

TEST(PyJson, NonFiniteFloats) {
  Json v = Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), -0.0});
  // The first three are not JSON by the standard, but Python's json writes and reads them by these
  // names.
  EXPECT_EQ(dumps(v), "[NaN, Infinity, -Infinity, -0.0]");
  Json back = loads(dumps(v));
  // NaN is not equal to itself, so a plain comparison could not succeed here.
  EXPECT_TRUE(std::isnan(back[0].get<double>()));
  EXPECT_EQ(back[1].get<double>(), std::numeric_limits<double>::infinity());
  // -0.0 == 0.0 holds, so it takes the sign bit to show that the minus came through both ways.
  EXPECT_TRUE(std::signbit(back[3].get<double>()));
}

TEST(PyJson, ScalarsAndEmptyContainersWithIndent) {
  // An empty container gets no line break between its brackets even with an indent, and a lone
  // scalar is written as without one.
  EXPECT_EQ(dumps(Json::object(), opts(false, false, 2, false)), "{}");
  EXPECT_EQ(dumps(Json::array(), opts(false, false, 2, false)), "[]");
  EXPECT_EQ(dumps(Json("x"), opts(false, false, 2, false)), "\"x\"");
  EXPECT_EQ(dumps(Json(nullptr)), "null");
}

}  // namespace

// object[key] as Python answers it: the member, KeyError's repr of the key,
// or the TypeError text of the value that is no dict.
TEST(PyJson, RequiredMemberFailsWithPythonsText) {
  using tvl::pyjson::required;
  const Json object = Json::parse(R"({"a": 1})");
  EXPECT_EQ(required(object, "a"), Json(1));
  // The message for a missing key is the bare repr of the key, quotes included, and a key with an
  // apostrophe gets double quotes. For values that are no dict the text depends on the type: list
  // and string have wording of their own, the others name their Python type as not subscriptable.
  const struct {
    const char* document;
    const char* key;
    const char* message;
  } cases[] = {
      {R"({"a": 1})", "b", "'b'"},
      {R"({"a": 1})", "it's", "\"it's\""},
      {"[1]", "a", "list indices must be integers or slices, not str"},
      {R"("text")", "a", "string indices must be integers, not 'str'"},
      {"null", "a", "'NoneType' object is not subscriptable"},
      {"3", "a", "'int' object is not subscriptable"},
      {"2.5", "a", "'float' object is not subscriptable"},
      {"true", "a", "'bool' object is not subscriptable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    try {
      required(Json::parse(c.document), c.key);
      ADD_FAILURE() << "no error";
    } catch (const tvl::RuntimeError& e) {
      // What Python splits into KeyError and TypeError is caught here as one type, RuntimeError,
      // so the text is what tells the two apart.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PyJson, SurrogatepassKeepsLoneSurrogatesEncoded) {
  // With this option a lone surrogate stays in the string as the three bytes that the UTF-8 scheme
  // gives for its number, where the default puts U+FFFD. Such a string is not valid UTF-8, so code
  // that checks strictly will refuse it.
  const LoadOptions keep{true};
  struct Case {
    const char* json;
    std::string text;
  };
  // U+D83D has the bits 1101 100000 111101, which fill the three-byte pattern as ED A0 BD; U+D800
  // gives ED A0 80 in the same way.
  const Case cases[] = {
      {R"("\ud800")", "\xed\xa0\x80"},
      {R"("\udfff x")", "\xed\xbf\xbf x"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a pair is one character
      {R"("\ud83dA")", "\xed\xa0\xbd" "A"},
      {"\"a\xed\xa0\x80z\"", "a\xed\xa0\x80z"},   // read back as it was written
      {"\"a\xff\"", "a\xef\xbf\xbd"},             // other invalid bytes stay U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(loads(c.json, keep).get<std::string>(), c.text) << c.json;
  // Written back: its escape in ASCII output, one U+FFFD in raw output.
  const Json kept = loads(R"(["a\ud800b"])", keep);
  // The kept bytes turn back into the escape they came from, so ASCII output repeats the document
  // exactly.
  EXPECT_EQ(dumps(kept, opts(true, false, -1, false)), R"(["a\ud800b"])");
  // The three bytes of the surrogate count as one character and give one mark, unlike FF FE above,
  // which gave one per byte.
  EXPECT_EQ(dumps(kept), "[\"a\xef\xbf\xbd" "b\"]");
}

namespace {

// Python's float() and int() of decoded values: the value, or the text of
// Python's ValueError.
TEST(PyJson, FloatAndIntOfDecodedValues) {
  // Turns either outcome into text, so one column can hold values and errors. The result is cast
  // to double and written as a Python float, which is why the int column shows 3.0. The failures
  // expected below are caught as ValueError, including those for null and a list, where Python
  // itself raises TypeError.
  auto answer = [](auto read) {
    try {
      return tvl::num::py_float_repr(static_cast<double>(read()));
    } catch (const tvl::ValueError& e) {
      return std::string(e.what());
    }
  };
  struct Case {
    const char* value;
    std::string as_float;
    // The int as a float's text: 9223372036854775807 is a valid int here, but the cast rounds it
    // to 2^63, written 9.223372036854776e+18.
    std::string as_int;
  };
  // int drops the fraction towards zero, so -2.75 gives -2 and not -3. Text follows other rules:
  // blanks around a number are ignored, but int refuses the text 1.5 though it takes the number
  // -2.75. The upper limit for int is that of a signed 64-bit integer, so 9223372036854775807
  // passes while 18446744073709551615 and 1e300 do not; float takes all three, rounding where it
  // must.
  const Case cases[] = {
      {"3", "3.0", "3.0"},
      {"-2.75", "-2.75", "-2.0"},
      {"true", "1.0", "1.0"},
      {R"(" 12 ")", "12.0", "12.0"},
      {R"("1.5")", "1.5", "invalid literal for int() with base 10: '1.5'"},
      {R"("x")", "could not convert string to float: 'x'", "invalid literal for int() with base 10: 'x'"},
      {"NaN", "nan", "cannot convert float NaN to integer"},
      {"-Infinity", "-inf", "cannot convert float infinity to integer"},
      {"1e300", "1e+300", "integer out of range: 1e+300"},
      {"9223372036854775807", "9.223372036854776e+18", "9.223372036854776e+18"},
      {"18446744073709551615", "1.8446744073709552e+19", "integer out of range: 18446744073709551615"},
      {"null", "float() argument must be a string or a real number, not 'NoneType'",
       "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {"[1]", "float() argument must be a string or a real number, not 'list'",
       "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
  };
  for (const Case& c : cases) {
    const Json value = loads(c.value);
    // The reading is wrapped in a lambda so that it runs inside the try block of answer; called as
    // an argument, it would throw before answer starts.
    EXPECT_EQ(answer([&] { return tvl::pyjson::float_value(value); }), c.as_float) << c.value;
    EXPECT_EQ(answer([&] { return tvl::pyjson::int_value(value); }), c.as_int) << c.value;
  }
}

}  // namespace
