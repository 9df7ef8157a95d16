// json.dumps: the writer of Python's JSON text (separators, indent, key
// order, ensure_ascii escapes, floats in shortest round-trip form).
#include "platform/pyjson.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::pyjson {
namespace {

// Turns a Json tree into text in one recursive walk that appends to a single output string. dumps
// creates that string and a Writer around it, then starts the walk at level 0; value picks the
// written form by stored type, and array and object call it again one level deeper for what they
// hold. The level serves only the indentation. Object keys and string values share one string
// routine, which copies plain ASCII runs in bulk and stops at bytes that need an escape or a UTF-8
// decode.
constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

// Short escapes shared by both modes; 0 when the byte has none.
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return nullptr;
  }
}

class Writer {
 public:
  Writer(std::string& out, const DumpOptions& o) : out_(out), opt_(o) {
    // With an indent each item starts on its own line, so the comma carries no trailing space. The
    // colon keeps its space unless compact is set, and compact wins when both are given.
    item_sep_ = (o.compact || o.indent >= 0) ? "," : ", ";
    key_sep_ = o.compact ? ":" : ": ";
  }

  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        number(v.get<double>());
        break;
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        array(v, level);
        break;
      case Json::value_t::object:
        object(v, level);
        break;
      case Json::value_t::binary: {
        // Not a JSON type; written as a list of byte values.
        const auto& bin = v.get_binary();
        out_.push_back('[');
        for (std::size_t i = 0; i < bin.size(); ++i) {
          if (i) out_ += item_sep_;
          out_ += std::to_string(static_cast<unsigned>(bin[i]));
        }
        out_.push_back(']');
        break;
      }
    }
  }

 private:
  void number(double d) {
    if (std::isnan(d)) {
      out_ += "NaN";
    } else if (std::isinf(d)) {
      out_ += d < 0 ? "-Infinity" : "Infinity";
    } else {
      out_ += num::py_float_repr(d);
    }
  }

  // Callers check indent >= 0 first; a negative indent would turn into a huge count in the cast.
  // Indent 0 gives line breaks without spaces.
  void newline(int level) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(opt_.indent) * static_cast<std::size_t>(level), ' ');
  }

  void array(const Json& v, int level) {
    // An empty list stays "[]" even when pretty-printing; going on would put a line break between
    // the brackets.
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_ += item_sep_;
      first = false;
      // With indent 2, a list directly inside the top-level list is written at level 1: its items
      // follow 4 spaces and its closing bracket 2.
      if (opt_.indent >= 0) newline(level + 1);
      value(item, level + 1);
    }
    if (opt_.indent >= 0) newline(level);
    out_.push_back(']');
  }

  void object(const Json& v, int level) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    const auto& obj = v.get_ref<const Json::object_t&>();
    auto member = [&](const std::string& key, const Json& val, bool first) {
      if (!first) out_ += item_sep_;
      if (opt_.indent >= 0) newline(level + 1);
      string(key);
      out_ += key_sep_;
      value(val, level + 1);
    };
    if (opt_.sort_keys) {
      // Sorting pointers copies no member and leaves the tree's own order alone. They stay valid
      // because obj is not changed during the walk.
      std::vector<const std::pair<const std::string, Json>*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      // Keys compare as unsigned bytes, which for UTF-8 gives code point order.
      std::stable_sort(items.begin(), items.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* kv : items) {
        member(kv->first, kv->second, first);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& kv : obj) {
        member(kv.first, kv.second, first);
        first = false;
      }
    }
    if (opt_.indent >= 0) newline(level);
    out_.push_back('}');
  }

  void string(std::string_view s) {
    out_.push_back('"');
    std::size_t pos = 0;
    const std::size_t n = s.size();
    while (pos < n) {
      // Run of bytes written as they are.
      std::size_t run = pos;
      while (run < n) {
        const auto c = static_cast<unsigned char>(s[run]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (c == 0x7F && opt_.ensure_ascii)) break;
        ++run;
      }
      out_.append(s.data() + pos, run - pos);
      pos = run;
      if (pos >= n) break;
      const auto c = static_cast<unsigned char>(s[pos]);
      if (c < 0x80) {
        if (const char* e = short_escape(c)) {
          out_ += e;
        } else {
          append_u_escape(out_, c);
        }
        ++pos;
        continue;
      }
      // Handled ahead of the ordinary decode because an encoded surrogate is not valid UTF-8; it
      // takes up three bytes.
      if (text::encoded_surrogate_at(s, pos)) {
        // A lone surrogate kept by surrogatepass decoding: its escape, or
        // one U+FFFD where the text is written raw (it has no UTF-8 form).
        const char32_t surrogate = text::decode_surrogatepass(s.substr(pos, 3))[0];
        if (opt_.ensure_ascii) {
          append_u_escape(out_, static_cast<unsigned>(surrogate));
        } else {
          out_ += "\xEF\xBF\xBD";
        }
        pos += 3;
        continue;
      }
      // decode_utf8 advances pos, so start is kept to let the raw branch copy the original bytes
      // unchanged.
      const std::size_t start = pos;
      char32_t cp = text::decode_utf8(s, pos);
      if (opt_.ensure_ascii) {
        if (cp >= 0x10000) {
          const unsigned v = static_cast<unsigned>(cp) - 0x10000;
          append_u_escape(out_, 0xD800 | (v >> 10));
          append_u_escape(out_, 0xDC00 | (v & 0x3FF));
        } else {
          append_u_escape(out_, static_cast<unsigned>(cp));
        }
      } else if (cp == 0xFFFD) {
        // Either a real U+FFFD or an invalid sequence: both written as U+FFFD.
        out_ += "\xEF\xBF\xBD";
      } else {
        out_.append(s.data() + start, pos - start);
      }
    }
    out_.push_back('"');
  }

  std::string& out_;
  const DumpOptions& opt_;
  const char* item_sep_;
  const char* key_sep_;
};

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  try {
    Writer w(out, options);
    w.value(value, 0);
  } catch (...) {
    // Only allocation can fail here; hand back what there is.
  }
  return out;
}

}  // namespace tvl::pyjson
