// The direct render's long sums: their value and their depth as ffmpeg's
// expression parser builds them, and one parse by the real ffmpeg.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "merge/segmented_render.hpp"
#include "platform/process.hpp"
#include "runtime/tool_paths.hpp"

namespace {

using tvl::merge::grouped_sum;

// A sum as the parser builds it: the items of a sum (a signed integer or a
// signed parenthesised sum) become a left-leaning chain of additions, so
// item k of m has m - max(k, 1) additions above it within its sum.
struct Shape {
  std::int64_t value = 0;
  std::size_t depth = 0;   // the most additions above any term
  std::size_t parens = 0;  // the deepest parenthesis nesting
};

Shape read_sum(const std::string& text, std::size_t& at, std::size_t parens) {
  struct Item {
    std::int64_t value;
    std::size_t depth;
  };
  std::vector<Item> items;
  Shape shape;
  shape.parens = parens;
  while (at < text.size() && text[at] != ')') {
    const std::int64_t sign = text[at] == '-' ? -1 : 1;
    EXPECT_TRUE(text[at] == '+' || text[at] == '-') << "at " << at;
    ++at;
    if (text[at] == '(') {
      ++at;
      const Shape inner = read_sum(text, at, parens + 1);
      EXPECT_EQ(text[at], ')');
      ++at;
      items.push_back({sign * inner.value, inner.depth});
      shape.parens = std::max(shape.parens, inner.parens);
    } else {
      std::size_t end = at;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      items.push_back({sign * std::stoll(text.substr(at, end - at)), 0});
      at = end;
    }
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    shape.value += items[k].value;
    shape.depth = std::max(shape.depth, items.size() - std::max<std::size_t>(k, 1) + items[k].depth);
  }
  return shape;
}

Shape shape_of(const std::string& text) {
  std::size_t at = 0;
  const Shape shape = read_sum(text, at, 0);
  EXPECT_EQ(at, text.size()) << "unbalanced parentheses";
  return shape;
}

// "+v" or "-v" for k: values -3 .. 3.
std::string term(std::size_t k) {
  const std::int64_t v = static_cast<std::int64_t>(k % 7) - 3;
  return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v);
}

TEST(GroupedSum, KeepsTheValueAndStaysFarBelowTheParsersDepth) {
  // ffmpeg's parser refuses a tree about a hundred levels deep; the terms
  // of the render (a product of a function call) and the expression around
  // the sum take a few levels more, so the sum itself stays within 60.
  constexpr std::size_t kMaxDepth = 60;
  struct Case {
    std::size_t terms;
    std::size_t parens;  // nesting levels the sum needs
  };
  const std::vector<Case> cases = {{1, 0}, {10, 0}, {11, 1}, {100, 1}, {101, 2}, {135, 2},
                                   {2500, 3}, {2501, 3}, {100000, 4}, {1000000, 5}};
  for (const Case& c : cases) {
    std::vector<std::string> terms;
    std::int64_t expected = 0;
    for (std::size_t k = 0; k < c.terms; ++k) {
      terms.push_back(term(k));
      expected += static_cast<std::int64_t>(k % 7) - 3;
    }
    std::string flat;
    for (const std::string& t : terms) flat += t;
    const std::string sum = grouped_sum(terms);
    const Shape shape = shape_of(sum);
    EXPECT_EQ(shape.value, expected) << c.terms;
    EXPECT_LE(shape.depth, kMaxDepth) << c.terms;
    EXPECT_EQ(shape.parens, c.parens) << c.terms;
    if (c.parens == 0) {
      EXPECT_EQ(sum, flat);
    }
  }
}

TEST(GroupedSum, FfmpegParsesAndEvaluatesASumOfThousandsOfTerms) {
  // 3000 terms of the render's own form; at every frame n each term is
  // 2 * 1 or -1 * 1, so the sum is 1500 and select keeps the frame.
  std::vector<std::string> terms;
  for (int k = 0; k < 3000; ++k) {
    terms.push_back(k % 2 == 0 ? "+2*gte(n," + std::to_string(-k) + ")" : "-1*gte(n," + std::to_string(-k) + ")");
  }
  const std::string filter = "select='eq(" + grouped_sum(terms).substr(1) + ",1500)'";
  const auto r = tvl::proc::run({tvl::runtime::ffmpeg_exe(), "-v", "error", "-f", "lavfi", "-i",
                                 "color=size=16x16:rate=30:duration=1", "-vf", filter, "-frames:v", "1", "-pix_fmt",
                                 "gray", "-f", "rawvideo", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text.substr(r.stderr_text.size() > 300 ? r.stderr_text.size() - 300 : 0);
  EXPECT_EQ(r.stdout_text.size(), 16u * 16u) << "the sum's value selects the frame";
}

}  // namespace
