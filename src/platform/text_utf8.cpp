// UTF-8 decoding and encoding (declared in platform/text.hpp): the one
// decoder, Python's surrogateescape and surrogatepass, strict decoding's
// error text, and lengths and slices counted in code points.
#include <algorithm>
#include <cstdio>

#include "platform/text.hpp"

namespace tvl::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }
}  // namespace

// Decodes one step at `pos`, which must be below s.size(). On a fault the length is the number of
// bytes that still formed a proper beginning, at least 1, and the offending byte is not counted:
// E2 82 41 gives a fault of length 2, and the next step reads 41 as "A".
Utf8Step utf8_step(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, Utf8Fault::None};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they end as
  // invalid start bytes, like stray continuation bytes and F5 to FF.
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    // The second byte's range is narrowed for four lead bytes. After E0 a value below A0 would be
    // an overlong form of something under U+0800, and after ED a value above 9F would be a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    // After F0 a second byte below 90 would encode less than U+10000; after F4 one above 8F would
    // pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, Utf8Fault::InvalidStart};
  }
  std::size_t p = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++p) {
    if (p >= s.size()) return {kReplacement, p - pos, Utf8Fault::Truncated};
    const auto b = static_cast<unsigned char>(s[p]);
    // The narrowed range applies to the first continuation byte only; later ones take the full 80
    // to BF.
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (!in_range(b, l, h)) return {kReplacement, p - pos, Utf8Fault::InvalidContinuation};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, p - pos, Utf8Fault::None};
}

// Moves `pos` forward by at least one byte even on malformed input, which is what lets the loops
// over a text end.
char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  const Utf8Step step = utf8_step(s, pos);
  pos += step.length;
  return step.code_point;
}

bool encoded_surrogate_at(std::string_view bytes, std::size_t pos) {
  if (pos + 3 > bytes.size()) return false;
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  const auto b1 = static_cast<unsigned char>(bytes[pos + 1]);
  const auto b2 = static_cast<unsigned char>(bytes[pos + 2]);
  return b0 == 0xED && in_range(b1, 0xA0, 0xBF) && in_range(b2, 0x80, 0xBF);
}

std::u32string decode_surrogatepass(std::string_view bytes) {
  // An encoded surrogate has to start with ED, so without that byte the plain decoder gives the
  // same result.
  if (bytes.find('\xED') == std::string_view::npos) return to_u32(bytes);
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // This test must come before decode_utf8, which would turn ED A0 80 into three U+FFFD, one for
    // each byte.
    if (encoded_surrogate_at(bytes, pos)) {
      // The lead ED stands for the top four bits, D, and the other two bytes add six bits each: ED
      // A0 80 gives D000 | 0800 = U+D800, and ED BF BF gives U+DFFF.
      out.push_back(0xD000 | (static_cast<char32_t>(static_cast<unsigned char>(bytes[pos + 1]) & 0x3F) << 6) |
                    (static_cast<unsigned char>(bytes[pos + 2]) & 0x3F));
      pos += 3;
    } else {
      out.push_back(decode_utf8(bytes, pos));
    }
  }
  return out;
}

void append_surrogatepass(std::string& out, char32_t c) {
  // Surrogates are written here by hand because append_utf8 would replace them with U+FFFD. For
  // U+D800, c >> 12 is 0D, which makes the lead byte ED.
  if (c >= 0xD800 && c <= 0xDFFF) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return;
  }
  append_utf8(out, c);
}

// Valid input comes back byte for byte. Otherwise the text is decoded and encoded again, so
// encoded surrogates survive while other malformed sequences become U+FFFD.
std::string sanitize_utf8_surrogatepass(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char32_t c : decode_surrogatepass(bytes)) append_surrogatepass(out, c);
  return out;
}

std::u32string decode_surrogateescape(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, pos);
    if (step.fault == Utf8Fault::None) {
      out.push_back(step.code_point);
      pos += step.length;
    } else {
      // Only one byte is consumed, not step.length, so that each byte of a broken sequence gets
      // its own escape: a final E2 82 becomes U+DCE2 U+DC82. ASCII bytes do not fault, so the
      // results stay within U+DC80 to U+DCFF and can be mapped back to the bytes.
      out.push_back(0xDC00 + static_cast<unsigned char>(bytes[pos]));
      ++pos;
    }
  }
  return out;
}

// Describes the first fault only, with positions counted in bytes; nullopt means that the whole
// input decodes.
std::optional<std::string> utf8_decode_error_text(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, pos);
    if (step.fault == Utf8Fault::None) {
      pos += step.length;
      continue;
    }
    const char* reason = step.fault == Utf8Fault::InvalidStart        ? "invalid start byte"
                         : step.fault == Utf8Fault::InvalidContinuation ? "invalid continuation byte"
                                                                        : "unexpected end of data";
    std::string text = "'utf-8' codec can't decode ";
    // A fault of one byte names its value, a longer one gives an inclusive range: E2 82 cut off at
    // position 5 reads "bytes in position 5-6: unexpected end of data".
    if (step.length == 1) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(bytes[pos])));
      text += std::string("byte ") + byte + " in position " + std::to_string(pos);
    } else {
      text += "bytes in position " + std::to_string(pos) + "-" + std::to_string(pos + step.length - 1);
    }
    return text + ": " + reason;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t c) {
  // What UTF-8 cannot carry is replaced before the width is chosen, so it takes the three-byte
  // branch.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Decodes `utf8` into `out` (room for utf8.size() code points); returns the
// number written.
std::size_t decode_into(std::string_view utf8, char32_t* out) {
  // `out` needs no bounds check: a pass of the loop writes one code point and consumes at least
  // one byte.
  char32_t* w = out;
  std::size_t pos = 0;
  const std::size_t size = utf8.size();
  while (pos < size) {
    const auto b = static_cast<unsigned char>(utf8[pos]);
    if (b < 0x80) {
      *w++ = b;
      ++pos;
      continue;
    }
    // Well-formed three-byte sequences outside the surrogates (most CJK
    // text) inline; everything else through the full decoder.
    if (b >= 0xE1 && b <= 0xEF && b != 0xED && pos + 2 < size) {
      // E0 and ED are kept out of this shortcut because their second byte has a narrower range;
      // for the other leads, two bytes of the form 10xxxxxx are enough. If either check fails,
      // `pos` has not moved and the full decoder judges the sequence.
      const auto b1 = static_cast<unsigned char>(utf8[pos + 1]);
      const auto b2 = static_cast<unsigned char>(utf8[pos + 2]);
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
        *w++ = (static_cast<char32_t>(b & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
        pos += 3;
        continue;
      }
    }
    *w++ = decode_utf8(utf8, pos);
  }
  return static_cast<std::size_t>(w - out);
}

}  // namespace

std::u32string to_u32(std::string_view utf8) {
  // Short texts decode into a per-thread scratch buffer first, so that the
  // result is allocated once at its exact size (or not at all).
  constexpr std::size_t kScratch = 4096;
  // The limit is in bytes, and a text never has more code points than bytes, so the buffer cannot
  // overflow.
  if (utf8.size() <= kScratch) {
    thread_local char32_t scratch[kScratch];
    return std::u32string(scratch, decode_into(utf8, scratch));
  }
  // Longer texts get room for the worst case, one code point per byte, and are then shortened to
  // the number written.
  std::u32string out(utf8.size(), U'\0');
  out.resize(decode_into(utf8, out.data()));
  return out;
}

std::string from_u32(std::u32string_view text) {
  std::size_t bytes = 0;
  // This count must agree with the writing loop below, which stores through a raw pointer without
  // bounds checks. Surrogates and values above U+10FFFF count as 3 because both are written as
  // U+FFFD.
  for (char32_t c : text) bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : (c < 0x10000 || c > 0x10FFFF) ? 3 : 4;
  std::string out(bytes, '\0');
  char* p = out.data();
  for (char32_t c : text) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The reserve is only a first estimate: a single bad byte grows to the three bytes of U+FFFD, so
  // the string may still have to grow.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, decode_utf8(bytes, pos));
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    char32_t c = decode_utf8(bytes, pos);
    // decode_utf8 reports faults as U+FFFD, which may also be genuine text, so the source bytes
    // decide. The length alone would not do: a truncated F0 9F 98 is three bytes long as well.
    if (c == kReplacement) {
      // A real U+FFFD is EF BF BD.
      if (!(pos - start == 3 && static_cast<unsigned char>(bytes[start]) == 0xEF &&
            static_cast<unsigned char>(bytes[start + 1]) == 0xBF &&
            static_cast<unsigned char>(bytes[start + 2]) == 0xBD))
        return false;
    }
  }
  return true;
}

// A malformed sequence counts as one, as in to_u32, so the result equals the length of the decoded
// text.
std::size_t utf8_length(std::string_view utf8) {
  std::size_t n = 0, pos = 0;
  while (pos < utf8.size()) {
    decode_utf8(utf8, pos);
    ++n;
  }
  return n;
}

// Code points above U+FFFF need a surrogate pair in UTF-16: U+1F600 counts as 2.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0, pos = 0;
  while (pos < utf8.size()) n += decode_utf8(utf8, pos) > 0xFFFF ? 2 : 1;
  return n;
}

// Follows Python's slice rules: a negative index counts from the end and both ends are clamped.
// With 5 code points, -2 to 99 becomes 3 to 5; an empty or reversed range gives an empty string.
std::string utf8_slice(std::string_view utf8, std::ptrdiff_t start, std::ptrdiff_t stop) {
  // Byte offset of each code point boundary.
  std::vector<std::size_t> offsets;
  offsets.reserve(utf8.size() + 1);
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    offsets.push_back(pos);
    decode_utf8(utf8, pos);
  }
  // The closing offset makes `stop` equal to the length a valid index, and gives an empty text its
  // one entry.
  offsets.push_back(utf8.size());
  const auto len = static_cast<std::ptrdiff_t>(offsets.size() - 1);
  auto clamp = [len](std::ptrdiff_t i) {
    if (i < 0) i += len;
    return std::clamp<std::ptrdiff_t>(i, 0, len);
  };
  start = clamp(start);
  stop = clamp(stop);
  if (start >= stop) return {};
  const std::size_t b = offsets[static_cast<std::size_t>(start)];
  const std::size_t e = offsets[static_cast<std::size_t>(stop)];
  // The cut falls on decoding steps, so no character is split; malformed sequences inside the
  // slice come out as U+FFFD.
  return sanitize_utf8(utf8.substr(b, e - b));
}

}  // namespace tvl::text
