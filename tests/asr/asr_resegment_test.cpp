/*
 * Pins down how recognised utterances, timed in milliseconds, become cues timed in seconds, and
 * how the unfinished end of one utterance moves to the front of the next. Small builders make
 * utterance, word and cue records, and tables compare results as dumped JSON. Resegmenting breaks
 * text at sentence ends, subdivides long stretches, merges close neighbours and lengthens very
 * short cues. Reattaching tails gives back utterances still in milliseconds. A test on random
 * input then checks that resegmenting keeps each non-space character once and in order.
 */
#include "asr/resegment.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"

namespace {

using namespace tvl::asr;
using tvl::Json;

// Null words leave the key out, while a null speaker still writes additions with a null inside;
// only with_additions = false drops additions altogether. Times are Json, not int, so that cases
// can pass null, text or a float.
Json utt(const std::string& text, Json start, Json end, Json words = nullptr, Json speaker = nullptr,
         bool with_additions = true) {
  Json u = Json::object();
  u["text"] = text;
  u["start_time"] = std::move(start);
  u["end_time"] = std::move(end);
  if (!words.is_null()) u["words"] = std::move(words);
  if (with_additions) u["additions"] = Json{{"speaker", std::move(speaker)}};
  return u;
}

Json word(const std::string& text, Json start, Json end) {
  return Json{{"text", text}, {"start_time", std::move(start)}, {"end_time", std::move(end)}};
}

// One word per character, 300 ms each, starting every 350 ms, with an extra
// pause before position `pause_at` so that it starts `pause_ms` after the
// previous word ends.
Json char_words(const std::u32string& text, int pause_at = -1, int pause_ms = 50) {
  Json words = Json::array();
  int start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The 350 ms step already holds a 50 ms gap, so only the rest is added. With pause_at 7 and
    // pause_ms 1250, character 6 ends at 2400 and character 7 starts at 2450 + 1200 = 3650.
    if (static_cast<int>(i) == pause_at) start += pause_ms - 50;
    words.push_back(word(tvl::text::from_u32(text.substr(i, 1)), start, start + 300));
    start += 350;
  }
  return words;
}

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Json seg(double start, double end, const std::string& text, Json speaker = nullptr) {
  return Json{{"start", start}, {"end", end}, {"text", text}, {"speaker", std::move(speaker)}};
}

// Json compares 0 and 0.0 as equal; their dumped texts differ. Comparing dumps therefore also
// checks the number kind and the order of keys.
std::string dump(const Json& j) { return tvl::pyjson::dumps(j); }

// Input times are in milliseconds, expected times in seconds.
struct ResegCase {
  const char* name;
  Json utterances;
  Json expected;
};

// Without words, a cut gets its time from the share of characters before it: the first sentence
// has 16 of 23 characters, and 16 / 23 of 5000 ms gives 3.478 s. The middle of 21 characters is
// 10.5, which rounds to the even 10, hence 3.333 s. With words, the cut goes to the widest pause
// and the cues take the words' own times, so the pause itself belongs to neither cue (2.4 to
// 3.65).
TEST(ResegmentUtterances, WorkedExamples) {
  const std::string zh26 = rep("中", 26);
  // A cue shorter than 1.0 s is stretched to 1.5 s, but it must stop 0.05 s before the next one:
  // 0.4 becomes 0.95 when the next starts at 1.0. If the next starts at 0.43 that limit would be
  // 0.38, before the cue's present end, so the end stays at 0.4. Backwards word times would end
  // the cue at 0.6, before its start at 1.0; it comes out as 1.0 to 2.5 instead. A merge adds a
  // space only between Latin text on both sides.
  std::vector<ResegCase> cases = {
      {"empty", Json::array(), Json::array()},
      {"blank texts", Json::array({utt("  ", 0, 100), utt("", 0, 100), utt("\u3000", 0, 10)}), Json::array()},
      {"punctuation only",
       Json::array({Json{{"text", "。"}, {"start_time", 2000}, {"end_time", 2300}}}),
       Json::array({seg(2.0, 3.5, "。")})},
      {"sentence-end break",
       Json::array({utt("今天天气很好，我们去公园散步吧。然后回家吃饭。", 0, 5000, nullptr, "1")}),
       Json::array({seg(0.0, 3.478, "今天天气很好，我们去公园散步吧。", 1), seg(3.478, 5.0, "然后回家吃饭。", 1)})},
      {"subdivision without words", Json::array({utt(zh26, 0, 13000)}),
       Json::array({seg(0.0, 4.5, rep("中", 9)), seg(4.5, 8.5, rep("中", 8)), seg(8.5, 13.0, rep("中", 9))})},
      {"one very long utterance", Json::array({utt(rep("中", 100), 0, 30000)}),
       Json::array({seg(0.0, 3.9, rep("中", 13)), seg(3.9, 7.8, rep("中", 13)), seg(7.8, 11.7, rep("中", 13)),
                    seg(11.7, 15.6, rep("中", 13)), seg(15.6, 19.5, rep("中", 13)), seg(19.5, 23.4, rep("中", 13)),
                    seg(23.4, 26.7, rep("中", 11)), seg(26.7, 30.0, rep("中", 11))})},
      {"half-even cut", Json::array({utt(rep("中", 21), 0, 7000)}),
       Json::array({seg(0.0, 3.333, rep("中", 10)), seg(3.333, 7.0, rep("中", 11))})},
      {"widest pause", Json::array({utt(rep("字", 20), 0, 8150, char_words(std::u32string(20, U'字'), 7, 1250))}),
       Json::array({seg(0.0, 2.4, rep("字", 7)), seg(3.65, 8.15, rep("字", 13))})},
      {"equal pauses: leftmost", Json::array({utt(rep("字", 20), 0, 6950, char_words(std::u32string(20, U'字')))}),
       Json::array({seg(0.0, 1.35, rep("字", 4)), seg(1.4, 6.95, rep("字", 16))})},
      {"6.0 s is not subdivided", Json::array({utt(rep("中", 20), 0, 6000)}),
       Json::array({seg(0.0, 6.0, rep("中", 20))})},
      {"16 characters are not subdivided", Json::array({utt(rep("中", 16), 0, 10000)}),
       Json::array({seg(0.0, 10.0, rep("中", 16))})},
      {"merge", Json::array({utt("我们今天，", 1000, 2000, nullptr, "2"), utt("去公园。", 2300, 3000, nullptr, "2")}),
       Json::array({seg(1.0, 3.0, "我们今天，去公园。", 2)})},
      {"ascii joiner",
       Json::array({utt("so we use Hugging", 0, 600), utt("Face is great", 700, 1900)}),
       Json::array({seg(0.0, 1.9, "so we use Hugging Face is great")})},
      {"no joiner next to Chinese",
       Json::array({utt("很多人都在用这个开源的模型", 0, 1000), utt("Face is great", 1100, 1900)}),
       Json::array({seg(0.0, 1.9, "很多人都在用这个开源的模型Face is great")})},
      {"extension up to the next cue",
       Json::array({utt("好。", 0, 400), utt("不错不错不错。", 1000, 2500), utt("对。", 10000, 10300)}),
       Json::array({seg(0.0, 0.95, "好。"), seg(1.0, 2.5, "不错不错不错。"), seg(10.0, 11.5, "对。")})},
      {"no extension into a close successor",
       Json::array({utt("好。", 0, 400), utt("不错不错不错。", 430, 2500)}),
       Json::array({seg(0.0, 0.4, "好。"), seg(0.43, 2.5, "不错不错不错。")})},
      {"0.999 s is extended, 1.0 s is not",
       Json::array({utt("好。", 0, 999), utt("行。", 5000, 6000)}),
       Json::array({seg(0.0, 1.5, "好。"), seg(5.0, 6.0, "行。")})},
      {"backwards word times",
       Json::array({utt("你好", 0, 2000, Json::array({word("你", 1000, 1100), word("好", 500, 600)}))}),
       Json::array({seg(1.0, 2.5, "你好")})},
      {"ascii full stop neither ends an atom nor a sentence",
       Json::array({utt("It works. Thanks", 0, 1000), utt("and more", 1100, 1500)}),
       Json::array({seg(0.0, 1.5, "It works. Thanks and more")})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(_resegment_utterances(c.utterances)), dump(c.expected)) << c.name;
  }
}

TEST(ResegmentUtterances, MergeLimitsKeepCuesApart) {
  const Json first = utt("我们今天，", 1000, 2000, nullptr, "2");
  struct Case {
    const char* name;
    Json first;
    Json second;
  };
  // The cases vary a pair that does merge in the worked examples: same speaker, 0.3 s pause, first
  // text ending in a comma. The pause case has 2610 - 2000 = 610 ms, the overlap case 2000 - 1790
  // = 210 ms, and the span case runs from 1.0 to 5.3 s, which is 4.3 s. Two cues must come out
  // each time.
  const Case cases[] = {
      {"other speaker", first, utt("去公园。", 2300, 3000, nullptr, "3")},
      {"pause 0.61 s", first, utt("去公园。", 2610, 3000, nullptr, "2")},
      {"overlap over 0.2 s", first, utt("去公园。", 1790, 3000, nullptr, "2")},
      {"37 characters", first, utt(rep("去", 32) + "。", 2300, 3200, nullptr, "2")},
      {"span over 4.2 s", first, utt("去公园。", 2300, 5300, nullptr, "2")},
      {"sentence finished", utt("我们今天。", 1000, 2000, nullptr, "2"), utt("去公园。", 2300, 3000, nullptr, "2")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_resegment_utterances(Json::array({c.first, c.second})).size(), 2u) << c.name;
  }
}

TEST(ResegmentUtterances, SpeakerIds) {
  struct Case {
    Json additions_speaker;
    Json expected;
  };
  // Text made only of digits becomes a number, so "03" and the Arabic-Indic digit three both give
  // 3. Other text, the empty one included, stays as it is, and so do null and a real number.
  const Case cases[] = {
      {"3", 3}, {"03", 3}, {"\u0663", 3}, {"A", "A"}, {"", ""}, {nullptr, nullptr}, {7, 7}, {"1a", "1a"},
  };
  for (const auto& c : cases) {
    Json out = _resegment_utterances(Json::array({utt("你好。", 0, 2000, nullptr, c.additions_speaker)}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dump(out[0]["speaker"]), dump(c.expected)) << dump(c.additions_speaker);
  }
  Json no_additions = Json::array({Json{{"text", "你好。"}, {"start_time", 0}, {"end_time", 2000}, {"additions", nullptr}}});
  EXPECT_TRUE(_resegment_utterances(no_additions)[0]["speaker"].is_null());
}

TEST(ResegmentUtterances, MalformedRecordsFailTheWholeCall) {
  // One bad record throws instead of being skipped, so a caller gets either all cues or none. The
  // checks reach into the words too: a word with a missing or null start_time fails even though
  // the utterance has good times of its own.
  const Json cases[] = {
      Json::array({Json{{"text", 5}}}),
      Json::array({utt("你好", nullptr, 100)}),
      Json::array({utt("你好", "0", 100)}),
      Json::array({Json{{"text", "你好"}, {"additions", "x"}}}),
      Json::array({utt("你好", 0, 100, Json::array({Json{{"text", "你好"}, {"end_time", 10}}}))}),
      Json::array({utt("你好", 0, 100, Json::array({Json{{"text", "你好"}, {"start_time", nullptr}, {"end_time", 1}}}))}),
      Json{{"not", "a list"}},
      Json::array({"not an object"}),
  };
  for (const auto& c : cases) EXPECT_THROW(_resegment_utterances(c), tvl::ValueError) << dump(c);
  // A blank utterance is never read further.
  EXPECT_EQ(_resegment_utterances(Json::array({Json{{"text", " "}, {"start_time", nullptr}, {"additions", 1}}})).size(), 0u);
}

TEST(ResegmentUtterances, CallerRecordsStayUnchanged) {
  // This pair has a tail that really moves, so an implementation that edited its argument in place
  // would show up in the second dump.
  Json input = Json::array({utt("不知道模型怎么下，像我们这个", 0, 3000), utt("ModelScope 它是支持", 3500, 6000)});
  const std::string before = dump(input);
  _resegment_utterances(input);
  _reattach_dangling_tails(input);
  EXPECT_EQ(dump(input), before);
}

// ---- dangling tails ----

struct TailCase {
  const char* name;
  Json input;
  Json expected;  // texts and times of the result, as [text, start_time, end_time] triples
};

Json triples(const Json& records) {
  Json out = Json::array();
  // A missing time is read as null instead of failing. Words and additions are left out of the
  // comparison.
  for (const Json& r : records) out.push_back(Json::array({r["text"], r.value("start_time", Json()), r.value("end_time", Json())}));
  return out;
}

// A tail is the text after the last mark. Without words its start is the share of characters
// before it, rounded down: 9 of 14 characters over 3000 ms is 1928. Blanks after the mark count
// for the time but are dropped from the text, so " hello" starts at 4 / 9 of 1000 = 444. An
// utterance without a mark is all tail, so it moves whole and its record disappears, as in
// "collapse into one".
TEST(ReattachDanglingTails, Table) {
  auto t = [](const std::string& text, Json s, Json e) { return Json::array({text, std::move(s), std::move(e)}); };
  // The limits are tested on both sides: a tail of 12 characters moves and 13 stays, a pause of
  // 2000 ms moves and 2001 stays, an overlap of 200 ms moves and 201 stays. Speakers are compared
  // as raw values here, so "1" and 1 differ, although resegmenting turns both into 1. Words that
  // cannot be aligned with the text block the move; there is no fallback to character shares.
  std::vector<TailCase> cases = {
      {"empty", Json::array(), Json::array()},
      {"single utterance", Json::array({utt("你好", 0, 10)}), Json::array({t("你好", 0, 10)})},
      {"single blank utterance", Json::array({utt("  ", 0, 10)}), Json::array()},
      {"proportional move with a joining space",
       Json::array({utt("不知道模型怎么下，像我们这个", 0, 3000), utt("ModelScope 它是支持", 3500, 6000)}),
       Json::array({t("不知道模型怎么下，", 0, 1928), t("像我们这个 ModelScope 它是支持", 1928, 6000)})},
      {"marks end an utterance",
       Json::array({utt("像我们。", 0, 100), utt("像我们，", 200, 300), utt("像我们?", 400, 500), utt("像我们:", 600, 700),
                    utt("好", 800, 900)}),
       Json::array({t("像我们。", 0, 100), t("像我们，", 200, 300), t("像我们?", 400, 500), t("像我们:", 600, 700),
                    t("好", 800, 900)})},
      {"tail of 13 stays", Json::array({utt("好，" + rep("字", 13), 0, 1500), utt("来", 1600, 1700)}),
       Json::array({t("好，" + rep("字", 13), 0, 1500), t("来", 1600, 1700)})},
      {"tail of 12 moves", Json::array({utt("好，" + rep("字", 12), 0, 1400), utt("来", 1600, 1700)}),
       Json::array({t("好，", 0, 200), t(rep("字", 12) + "来", 200, 1700)})},
      {"pause 2000 ms moves", Json::array({utt("好，这个", 0, 400), utt("来", 2400, 2500)}),
       Json::array({t("好，", 0, 200), t("这个来", 200, 2500)})},
      {"pause 2001 ms stays", Json::array({utt("好，这个", 0, 400), utt("来", 2401, 2500)}),
       Json::array({t("好，这个", 0, 400), t("来", 2401, 2500)})},
      {"overlap 200 ms moves", Json::array({utt("好，这个", 0, 400), utt("来", 200, 500)}),
       Json::array({t("好，", 0, 200), t("这个来", 200, 500)})},
      {"overlap 201 ms stays", Json::array({utt("好，这个", 0, 400), utt("来", 199, 500)}),
       Json::array({t("好，这个", 0, 400), t("来", 199, 500)})},
      {"different speakers", Json::array({utt("好，这个", 0, 400, nullptr, "1"), utt("来", 500, 600, nullptr, "2")}),
       Json::array({t("好，这个", 0, 400), t("来", 500, 600)})},
      {"text 1 and number 1 differ", Json::array({utt("好，这个", 0, 400, nullptr, "1"), utt("来", 500, 600, nullptr, 1)}),
       Json::array({t("好，这个", 0, 400), t("来", 500, 600)})},
      {"no additions on both", Json::array({utt("好，这个", 0, 400, nullptr, nullptr, false), utt("来", 500, 600, nullptr, nullptr, false)}),
       Json::array({t("好，", 0, 200), t("这个来", 200, 600)})},
      {"collapse into one",
       Json::array({utt("你好", 0, 500), utt("我是", 600, 900), utt("小明。", 1000, 1500)}),
       Json::array({t("你好我是小明。", 0, 1500)})},
      {"spaces after the mark are not part of the tail",
       Json::array({utt("好的， hello", 0, 1000), utt("world", 1100, 1500)}),
       Json::array({t("好的，", 0, 444), t("hello world", 444, 1500)})},
      {"joiner: Chinese meets Chinese", Json::array({utt("好，这个", 0, 400), utt("它是", 500, 600)}),
       Json::array({t("好，", 0, 200), t("这个它是", 200, 600)})},
      {"joiner: Latin on the right", Json::array({utt("好，这个", 0, 400), utt("ModelScope好", 500, 600)}),
       Json::array({t("好，", 0, 200), t("这个 ModelScope好", 200, 600)})},
      {"joiner: Latin on the left", Json::array({utt("好，AI", 0, 400), utt("模型", 500, 600)}),
       Json::array({t("好，", 0, 200), t("AI 模型", 200, 600)})},
      {"float start keeps the float kind", Json::array({utt("好，这个", 0.0, 400), utt("来", 500, 600)}),
       Json::array({t("好，", 0.0, 200.0), t("这个来", 200.0, 600)})},
      {"alignment fails: unchanged",
       Json::array({utt("好，两千", 0, 400, Json::array({word("好", 0, 100), word("2000", 100, 400)})), utt("来", 500, 600)}),
       Json::array({t("好，两千", 0, 400), t("来", 500, 600)})},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(triples(_reattach_dangling_tails(c.input))), dump(c.expected)) << c.name;
}

TEST(ReattachDanglingTails, MoveWithWordTimings) {
  Json u = utt("好的，像我们这个", 0, 1900,
               Json::array({word("好的", 0, 400), word("像", 600, 700), word("我们", 700, 1000), word("这个", 1000, 1900)}));
  Json v = utt("模型", 2500, 3000, Json::array({word("模型", 2500, 3000)}));
  Json out = _reattach_dangling_tails(Json::array({u, v}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["text"], "好的，");
  // With words, the first utterance ends where its last kept word ends (400) and the next starts
  // where the first moved word starts (600), so the silence between them is kept. Character shares
  // would give a single time for both, 3 / 8 of 1900, about 712. The three moved words go in front
  // of the one already there.
  EXPECT_EQ(out[0]["end_time"], 400);
  EXPECT_EQ(dump(out[0]["words"]), dump(Json::array({word("好的", 0, 400)})));
  EXPECT_EQ(out[1]["text"], "像我们这个模型");
  EXPECT_EQ(out[1]["start_time"], 600);
  EXPECT_EQ(out[1]["words"].size(), 4u);
  EXPECT_EQ(out[1]["words"][0]["text"], "像");
  EXPECT_EQ(out[1]["words"][3]["text"], "模型");
  // Keys keep their places; a copy always has "words".
  EXPECT_EQ(dump(_reattach_dangling_tails(Json::array({Json{{"text", "好。"}, {"x", 1}}}))),
            R"([{"text": "好。", "x": 1, "words": []}])");
}

TEST(ReattachDanglingTails, MovedWordWithoutTimesFails) {
  // The moved word has no start_time, which the next utterance needs as its new start. In the
  // second input the kept word has no end_time, which the first utterance needs as its new end.
  // Both must throw; no time is made up.
  Json u = utt("好的，像", 0, 700, Json::array({word("好的", 0, 400), Json{{"text", "像"}, {"end_time", 700}}}));
  EXPECT_THROW(_reattach_dangling_tails(Json::array({u, utt("来", 800, 900)})), tvl::ValueError);
  Json u2 = utt("好的，像", 0, 700, Json::array({Json{{"text", "好的"}, {"start_time", 0}}, word("像", 600, 700)}));
  EXPECT_THROW(_reattach_dangling_tails(Json::array({u2, utt("来", 800, 900)})), tvl::ValueError);
}

// ---- property: nothing lost, nothing duplicated, cues ordered ----

std::u32string non_space(const std::string& s) {
  // Blanks are left out because resegmenting may trim them or add one when it joins cues; all
  // other characters must survive.
  std::u32string out;
  for (char32_t c : tvl::text::to_u32(s)) {
    if (!tvl::text::py_isspace(c)) out.push_back(c);
  }
  return out;
}

TEST(ResegmentUtterances, PropertyKeepsEveryCharacterOnceAndCuesOrdered) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const std::vector<std::string> pieces = {"中", "文", "字", "，", "。", "！", "Model", "Scope", " ", "2024", "年", "?", "a"};
  for (int round = 0; round < 300; ++round) {
    Json utterances = Json::array();
    std::u32string all;
    int clock = 0;
    const int n_utts = 1 + static_cast<int>(rng() % 6);
    // Cue order is checked on utterances timed by character share; word-timed
    // ones may legitimately give a trailing punctuation cue that overlaps.
    const bool all_untimed = rng() % 2 == 0;
    for (int k = 0; k < n_utts; ++k) {
      std::string text;
      Json words = Json::array();
      const int n = 1 + static_cast<int>(rng() % 60);
      int t = clock;
      for (int i = 0; i < n; ++i) {
        const std::string& p = pieces[rng() % pieces.size()];
        text += p;
        // Marks and blanks take 50 ms but get no word, so the alignment has to cope with
        // characters that no word covers.
        if (p != " " && p != "，" && p != "。" && p != "！" && p != "?") {
          const int len = 100 + static_cast<int>(rng() % 300);
          words.push_back(word(p, t, t + len));
          t += len + static_cast<int>(rng() % 400);
        } else {
          t += 50;
        }
      }
      // Words are built either way and passed only when timed; null makes utt leave the key out,
      // which selects timing by character share.
      const bool timed = !all_untimed && rng() % 2 == 0;
      utterances.push_back(utt(text, clock, t + 10, timed ? words : Json(nullptr), std::to_string(rng() % 2)));
      all += non_space(text);
      // The gap of 0 to 1499 ms starts at the end of this utterance, so utterances never overlap
      // and cue order can be demanded.
      clock = t + 10 + static_cast<int>(rng() % 1500);
    }
    const Json cues = _resegment_utterances(utterances);
    std::u32string got;
    double prev_end = -1.0;
    double prev_start = -1.0;
    for (const Json& cue : cues) {
      got += non_space(cue["text"].get<std::string>());
      const double s = cue["start"].get<double>();
      const double e = cue["end"].get<double>();
      EXPECT_GT(e, s) << dump(cue);
      if (all_untimed) {
        EXPECT_GE(s, prev_start) << dump(utterances);
        // The small allowance absorbs floating-point error where one cue starts exactly at the end
        // of the one before.
        EXPECT_GE(s + 1e-9, prev_end) << dump(utterances);
      }
      prev_start = s;
      prev_end = e;
    }
    // Comparing the joined text catches loss, repetition and reordering at once. The assertion
    // ends the test at the first bad round and prints the input that caused it.
    ASSERT_EQ(tvl::text::from_u32(got), tvl::text::from_u32(all)) << dump(utterances);
  }
}

}  // namespace
