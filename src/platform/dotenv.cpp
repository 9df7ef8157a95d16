// `.env` loader (python-dotenv compatible parsing and expansion).
#include "platform/dotenv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tvl::dotenv {
namespace {

bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_inline_ws(char c) { return c == ' ' || c == '\t' || c == '\x0b' || c == '\x0c'; }
bool is_ws(char c) { return is_inline_ws(c) || is_line_end(c); }

struct ParseError {};

// A cursor over the text, which it only views, so the text must outlive it. A step that throws may
// leave the position moved; parse puts it back.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool has_next() const { return pos_ < s_.size(); }
  char peek() const { return has_next() ? s_[pos_] : '\0'; }
  void skip_ws() {
    while (has_next() && is_ws(s_[pos_])) ++pos_;
  }
  void skip_inline_ws() {
    while (has_next() && is_inline_ws(s_[pos_])) ++pos_;
  }
  void skip_export() {
    // "export" followed by at least one inline blank.
    if (s_.substr(pos_, 6) == "export") {
      std::size_t p = pos_ + 6;
      std::size_t q = p;
      while (q < s_.size() && is_inline_ws(s_[q])) ++q;
      // "export A=1" moves on to A, while "exporter=1" has no blank there and keeps its full name.
      if (q > p) pos_ = q;
    }
  }
  std::optional<std::string> key() {
    // No key is not an error: a comment line runs through the same steps and simply adds no
    // binding.
    if (peek() == '#') return std::nullopt;
    if (peek() == '\'') {
      std::size_t end = s_.find('\'', pos_ + 1);
      if (end == std::string_view::npos || end == pos_ + 1) throw ParseError{};
      std::string k(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return k;
    }
    std::size_t start = pos_;
    while (has_next() && !is_ws(s_[pos_]) && s_[pos_] != '=' && s_[pos_] != '#') ++pos_;
    if (pos_ == start) throw ParseError{};
    return std::string(s_.substr(start, pos_ - start));
  }
  std::string quoted(char q) {
    // q ... q where a backslash before q keeps it inside; returns the raw inner
    // text. As the regular expression it mirrors, when no closing quote
    // follows, the last backslash-quote pair seen closes the value instead.
    std::size_t p = pos_ + 1;
    std::size_t last_escaped = std::string_view::npos;  // position of that quote
    while (true) {
      if (p >= s_.size()) {
        if (last_escaped == std::string_view::npos) throw ParseError{};
        p = last_escaped;
        break;
      }
      char c = s_[p];
      if (c == '\\' && p + 1 < s_.size() && s_[p + 1] == q) {
        last_escaped = p + 1;
        p += 2;
        continue;
      }
      if (c == q) break;
      ++p;
    }
    std::string raw(s_.substr(pos_ + 1, p - pos_ - 1));
    pos_ = p + 1;
    return raw;
  }
  std::string unquoted() {
    std::size_t start = pos_;
    while (has_next() && !is_line_end(s_[pos_])) ++pos_;
    std::string part(s_.substr(start, pos_ - start));
    // re.sub(r"\s+#.*", "", part).rstrip()
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (is_ws(part[i])) {
        std::size_t j = i;
        while (j < part.size() && is_ws(part[j])) ++j;
        // "a b # c" is cut to "a b", but "a#b" stays whole because a comment needs a blank before
        // it.
        if (j < part.size() && part[j] == '#') {
          part.erase(i);
          break;
        }
        i = j - 1;
      }
    }
    while (!part.empty() && is_ws(part.back())) part.pop_back();
    return part;
  }
  void skip_comment() {
    std::size_t p = pos_;
    while (p < s_.size() && is_inline_ws(s_[p])) ++p;
    if (p < s_.size() && s_[p] == '#') {
      while (p < s_.size() && !is_line_end(s_[p])) ++p;
      pos_ = p;
    }
  }
  // Demands that nothing but blanks is left: A='x' y throws here. The end of the text counts as a
  // line end, and a carriage return with its line feed is taken as one.
  void end_of_line() {
    skip_inline_ws();
    if (!has_next()) return;
    if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
      pos_ += 2;
    } else if (is_line_end(s_[pos_])) {
      ++pos_;
    } else {
      throw ParseError{};
    }
  }
  void rest_of_line() {
    while (has_next() && !is_line_end(s_[pos_])) ++pos_;
    if (has_next()) {
      if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n')
        pos_ += 2;
      else
        ++pos_;
    }
  }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t p) { pos_ = p; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Single quotes know the escaped backslash and single quote alone; double quotes add the rest. An
// unknown escape such as \d keeps its backslash, which is copied like any other character.
std::string decode_escapes(const std::string& raw, bool double_quoted) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      char n = raw[i + 1];
      bool handled = true;
      if (n == '\\' || n == '\'') {
        out += n;
      } else if (double_quoted) {
        switch (n) {
          case '"': out += '"'; break;
          case 'a': out += '\a'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'v': out += '\v'; break;
          default: handled = false;
        }
      } else {
        handled = false;
      }
      if (handled) {
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

using Env = std::map<std::string, std::optional<std::string>>;

// ${NAME} / ${NAME:-default} expansion against `first`, then `second`.
std::string expand(const std::string& value, const Env& first, const Env& second) {
  // A null pointer means an unknown name, a pointer to an empty optional a name bound without a
  // value; just the first lets a default apply.
  auto lookup = [&](const std::string& name) -> const std::optional<std::string>* {
    if (auto it = first.find(name); it != first.end()) return &it->second;
    if (auto it = second.find(name); it != second.end()) return &it->second;
    return nullptr;
  };
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '{') {
      // In "${HOST:-local}/x" the name ends at the colon at index 6 and the brace is at 13, so the
      // default is the 5 characters from index 8. With HOST unknown the result is "local/x".
      std::size_t j = i + 2;
      while (j < value.size() && value[j] != '}' && value[j] != ':') ++j;
      std::string name = value.substr(i + 2, j - i - 2);
      std::optional<std::string> def;
      bool ok = false;
      std::size_t end = j;
      if (j < value.size() && value[j] == '}') {
        ok = true;
        end = j;
      } else if (j + 1 < value.size() && value[j] == ':' && value[j + 1] == '-') {
        std::size_t k = value.find('}', j + 2);
        if (k != std::string::npos) {
          def = value.substr(j + 2, k - j - 2);
          ok = true;
          end = k;
        }
      }
      if (ok) {
        const std::optional<std::string>* found = lookup(name);
        std::optional<std::string> r = found ? *found : def;
        if (r) out += *r;
        i = end + 1;
        continue;
      }
    }
    // An unfinished or malformed reference is copied as it stands, starting with its dollar sign.
    out += value[i];
    ++i;
  }
  return out;
}

}  // namespace

// Works in two rounds: the text is first split into raw bindings, then these are expanded in file
// order. Repeated names are kept, and a name without '=' has no value, unlike "A=", whose value is
// empty.
std::vector<std::pair<std::string, std::optional<std::string>>> parse(std::string_view content) {
  std::vector<std::pair<std::string, std::optional<std::string>>> raw;
  Reader r(content);
  while (r.has_next()) {
    std::size_t mark = r.pos();
    try {
      r.skip_ws();
      if (!r.has_next()) break;
      r.skip_export();
      std::optional<std::string> key = r.key();
      r.skip_inline_ws();
      std::optional<std::string> value;
      if (key && r.peek() == '=') {
        r.set_pos(r.pos() + 1);
        r.skip_inline_ws();
        char c = r.peek();
        if (c == '\'') {
          value = decode_escapes(r.quoted('\''), false);
        } else if (c == '"') {
          value = decode_escapes(r.quoted('"'), true);
        } else if (c == '\0' || c == '\n' || c == '\r') {
          value = "";
        } else {
          value = r.unquoted();
        }
      }
      r.skip_comment();
      r.end_of_line();
      if (key) raw.emplace_back(*key, value);
    } catch (const ParseError&) {
      // Returning to the mark undoes a quoted value that swallowed several lines, so one line is
      // dropped and the next is read afresh. At least one character is consumed, so the loop ends.
      r.set_pos(mark);
      r.rest_of_line();
    }
  }
  // Expansion: earlier lines of the file, overridden by the process environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  Env process_env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    process_env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  Env resolved;
  // Of the file, a line sees just the results of earlier lines. With X=1 in the environment, X=2
  // followed by Y=${X} gives Y the value 1, as the environment is looked up first.
  for (auto& [name, value] : raw) {
    std::optional<std::string> result;
    if (value) result = expand(*value, process_env, resolved);
    resolved[name] = result;
    out.emplace_back(name, result);
  }
  return out;
}

// False means the file could not be read or is not UTF-8, and the environment is then unchanged.
bool load_file(const std::string& path) {
  std::string content;
  try {
    content = fs::read_file(path);
  } catch (const std::exception&) {
    return false;
  }
  if (!text::is_valid_utf8(content)) return false;  // the file is read as UTF-8 text
  // The last binding of a name wins, as in a mapping.
  std::map<std::string, std::optional<std::string>> last;
  std::vector<std::string> order;
  for (auto& [k, v] : parse(content)) {
    if (!last.count(k)) order.push_back(k);
    last[k] = v;
  }
  // The zero given to setenv keeps variables that already exist, so the environment wins over the
  // file. A name without a value is passed over.
  for (const auto& k : order) {
    const auto& v = last[k];
    if (!v) continue;
    ::setenv(k.c_str(), v->c_str(), 0);
  }
  return true;
}

// Looks in dir, then in each parent up to and including top. An empty top, or one that is neither
// dir nor above it, lets the walk go on to the root.
std::optional<std::string> find_upwards(const std::string& dir, const std::string& top,
                                        std::vector<std::string>* passed_over) {
  std::string d = paths::abspath(dir);
  const std::string limit = top.empty() ? std::string() : paths::abspath(top);
  while (true) {
    std::string candidate = paths::join(d, ".env");
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      // Just a regular file owned by the effective user or by root is taken. stat follows links,
      // so the owner is that of the target; another candidate is noted and the search goes on
      // upwards.
      if (S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0)) return candidate;
      if (passed_over) passed_over->push_back(candidate);
    }
    if (!limit.empty() && d == limit) return std::nullopt;
    std::string parent = paths::dirname(d);
    if (parent == d) return std::nullopt;
    d = parent;
  }
}

}  // namespace tvl::dotenv
