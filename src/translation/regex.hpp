#pragma once
// Regular expressions with the semantics of Python's `re` on text: PCRE2 in
// UTF mode with Unicode classes (\w, \d, \s, \b over Unicode), optional
// case folding and dot-matches-newline, leftmost non-overlapping matches.
//
// Subjects are UTF-8; an invalid sequence never matches anything (callers
// that want U+FFFD semantics sanitise first). A compiled pattern is
// immutable and may be shared between threads. A pattern that does not
// compile is a programming error: the constructor throws std::logic_error.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::translation {

enum Flag : unsigned { kNone = 0, kIgnoreCase = 1, kDotAll = 2 };

struct Match {
  std::size_t begin = 0;  // byte offsets into the subject
  std::size_t end = 0;
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, unsigned flags = kNone);

  // First match at or after byte offset `start`.
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
  bool search(std::string_view subject) const { return find(subject).has_value(); }
  // Every match, left to right, without overlaps (Python re.findall of a
  // pattern without groups).
  std::vector<std::string> find_all(std::string_view subject) const;
  // Every match replaced by `replacement` taken literally (Python re.sub).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace tvl::translation
