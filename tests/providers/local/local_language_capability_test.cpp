/*
 * Checks how a language capability, which is a mode plus a list of language mappings, is
 * validated, used to resolve a language, and read from a service's own declaration. Manual
 * validation gives a separate message for each kind of defect. The advertised reader accepts a
 * looser shape, brings it into the same form, and folds validation failures into one message with
 * the cause nested inside. resolve then turns a task's language into the value to send. The
 * helpers reduce a result or an error to one string for the comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/local/errors.hpp"
#include "providers/local/language_capability.hpp"

using tvl::Json;
using tvl::providers::local::LocalProviderLanguageCapability;

namespace {

// Defects in manual configuration carry LOCAL_CAPABILITY_MISMATCH, while those in a service's
// declaration carry LOCAL_RESPONSE_INVALID, so the code tells which side has to be corrected.
const std::string kConfig = "LOCAL_CAPABILITY_MISMATCH|本地服务语言能力配置无效。";
const std::string kCount = "LOCAL_CAPABILITY_MISMATCH|本地服务语言映射为空或数量过多。";
const std::string kItem = "LOCAL_CAPABILITY_MISMATCH|本地服务语言映射格式无效。";
const std::string kDuplicate = "LOCAL_CAPABILITY_MISMATCH|本地服务语言映射包含重复语言。";
const std::string kLanguage = "LOCAL_CAPABILITY_MISMATCH|本地服务语言标识格式无效。";
const std::string kRequest = "LOCAL_CAPABILITY_MISMATCH|本地服务语言请求值格式无效。";
const std::string kLabel = "LOCAL_CAPABILITY_MISMATCH|本地服务语言名称格式无效。";
const std::string kAdvertised = "LOCAL_RESPONSE_INVALID|本地服务声明的语言能力格式无效。";
const std::string kAdvertisedItem = "LOCAL_RESPONSE_INVALID|本地服务声明的语言映射格式无效。";
const std::string kConflict = "LOCAL_RESPONSE_INVALID|本地服务声明了冲突的语言请求值。";
const std::string kAdvertisedSecret = "LOCAL_RESPONSE_INVALID|本地服务声明的语言能力包含已配置凭据，已拒绝显示。";

// Another exception type is not caught here and fails the test, so a case can pass just with a
// result or a provider error.
template <typename F>
std::string outcome(F&& body) {
  try {
    return "= " + body();
  } catch (const tvl::providers::local::LocalProviderError& e) {
    // These failures carry neither a detail nor a status, so nothing from the rejected input is
    // passed on in those fields. Checking it here covers the failing cases that use this helper.
    EXPECT_EQ(e.user_detail, "");
    EXPECT_FALSE(e.http_status.has_value());
    return e.code + "|" + e.message;
  }
}

std::string validated(const Json& raw) {
  return outcome([&] { return tvl::pyjson::dumps(tvl::providers::local::validate_language_capability(&raw).to_json()); });
}

// A null pointer stands for a declaration that is absent, which differs from a JSON null in form
// but gives the same unknown capability.
std::string advertised(const Json* raw, const std::vector<std::string>& secrets = {}) {
  return outcome([&] { return tvl::pyjson::dumps(tvl::providers::local::parse_advertised_language_capability(raw, secrets).to_json()); });
}

// The parameters are Json and not strings, so that cases can pass a wrong type such as the number
// 7.
Json item(const Json& language, const Json& request_value) {
  return Json{{"language", language}, {"request_value", request_value}};
}

Json capability(const std::string& mode, Json items, const Json& source = "manual") {
  return Json{{"mode", mode}, {"source", source}, {"items", std::move(items)}};
}

Json items_of(std::size_t n) {
  Json list = Json::array();
  // The names L0, L1 and so on differ, so the duplicate check stays out of the way and the count
  // alone decides. The equal request values are allowed.
  for (std::size_t i = 0; i < n; ++i) list.push_back(item("L" + std::to_string(i), "v"));
  return list;
}

}  // namespace

TEST(LanguageCapability, EnvelopeValidationInOrder) {
  EXPECT_EQ(tvl::providers::local::validate_language_capability(nullptr), tvl::providers::local::LocalProviderLanguageCapability{});
  // The longest accepted language has 160 characters, and 161 are refused. Outer blanks are
  // trimmed, so " English" followed by a tab passes, while a tab inside the word does not.
  const std::string k160(160, 'x');
  // An empty expectation marks the row with 256 items, which is checked by count and not spelled
  // out. The envelope needs exactly mode, source and items: a missing source fails just like an
  // extra key. A null label is the same as none, but a number is an error.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(), R"(= {"mode": "unknown", "source": "manual", "items": []})"},
      {capability("all", Json::array()), R"(= {"mode": "all", "source": "manual", "items": []})"},
      {capability("list", Json::array()), kCount},
      {capability("list", items_of(256)), ""},
      {capability("list", items_of(257)), kCount},
      {Json{{"mode", "all"}, {"items", Json::array()}}, kConfig},
      {Json{{"mode", "all"}, {"source", "manual"}, {"items", Json::array()}, {"extra", 1}}, kConfig},
      {capability("some", Json::array()), kConfig},
      {Json{{"mode", Json::array({"all"})}, {"source", "manual"}, {"items", Json::array()}}, kConfig},
      {Json{{"mode", Json{{"m", "all"}}}, {"source", "manual"}, {"items", Json::array()}}, kConfig},
      {Json{{"mode", "all"}, {"source", Json()}, {"items", Json::array()}}, kConfig},
      {Json{{"mode", "all"}, {"source", "manual"}, {"items", Json::object()}}, kConfig},
      {Json::array(), kConfig},
      {Json("all"), kConfig},
      {capability("all", Json::array({"English"})), kItem},
      {capability("all", Json::array({Json{{"language", "en"}, {"request_value", "en"}, {"code", "x"}}})), kItem},
      {capability("all", Json::array({item(" English\t", " en ")})),
       R"(= {"mode": "all", "source": "manual", "items": [{"language": "English", "request_value": "en"}]})"},
      {capability("all", Json::array({item("Eng\tlish", "en")})), kLanguage},
      {capability("all", Json::array({item("", "en")})), kLanguage},
      {capability("all", Json::array({item(std::string(161, 'x'), "en")})), kLanguage},
      {capability("all", Json::array({item(k160, "en")})),
       R"(= {"mode": "all", "source": "manual", "items": [{"language": ")" + k160 + R"(", "request_value": "en"}]})"},
      {capability("all", Json::array({item(7, "en")})), kLanguage},
      {capability("all", Json::array({Json{{"request_value", "en"}}})), kLanguage},
      {capability("all", Json::array({Json{{"language", "en"}}})), kRequest},
      {capability("all", Json::array({item("en", "a\xc2\x85" "b")})), kRequest},
      {capability("all", Json::array({item("English", "en"), item("english", "e2")})), kDuplicate},
      {capability("all", Json::array({item("Straße", "de"), item("STRASSE", "d2")})), kDuplicate},
      {capability("all", Json::array({item("English", "en"), item("British", "en")})),
       R"(= {"mode": "all", "source": "manual", "items": [{"language": "English", "request_value": "en"}, {"language": "British", "request_value": "en"}]})"},
      {capability("all", Json::array({Json{{"language", "en"}, {"request_value", "en"}, {"label", Json()}}})),
       R"(= {"mode": "all", "source": "manual", "items": [{"language": "en", "request_value": "en"}]})"},
      {capability("all", Json::array({Json{{"language", "en"}, {"request_value", "en"}, {"label", 3}}})), kLabel},
      {capability("all", Json::array({Json{{"language", "en"}, {"request_value", "en"}, {"label", " 英语 "}}})),
       R"(= {"mode": "all", "source": "manual", "items": [{"language": "en", "request_value": "en", "label": "英语"}]})"},
      // The first failing item decides.
      {capability("all", Json::array({item("en", ""), item("en", "x")})), kRequest},
  };
  // Duplicates are found by case folding and not by plain lower-casing: Straße and STRASSE both
  // fold to strasse. Just the language has to be unique, so English and British may share the
  // value en.
  for (const auto& [raw, want] : cases) {
    if (want.empty()) {
      EXPECT_EQ(tvl::providers::local::validate_language_capability(&raw).items.size(), 256u);
      continue;
    }
    EXPECT_EQ(validated(raw), want) << raw.dump();
  }
}

TEST(LanguageCapability, ResolveTable) {
  tvl::providers::local::LocalProviderLanguageCapability mixed;
  mixed.mode = "all";
  // The two entries are crossed on purpose. "zh" is the request value of the first and the
  // language of the second, and the answer is Chinese, so language names are tried before request
  // values.
  mixed.items = {{"Chinese", "zh", ""}, {"zh", "Chinese", ""}};
  tvl::providers::local::LocalProviderLanguageCapability list;
  list.mode = "list";
  // Languages match without regard to case, but request values match exactly: "english" and "en"
  // both give en, while "EN" is unsupported.
  list.items = {{"English", "en", ""}};
  tvl::providers::local::LocalProviderLanguageCapability unknown;
  // The angle brackets show in the result whether the fallback ran. In list mode it does not, so
  // French fails there even with a fallback present.
  const tvl::providers::local::LanguageFallback upper = [](const std::string& s) { return "<" + s + ">"; };
  struct Case {
    const tvl::providers::local::LocalProviderLanguageCapability* capability;
    std::string language;
    bool with_fallback;
    std::string want;
  };
  // One character over the limit. The format is checked before the lookup, so the list capability
  // also reports a bad format here and not an unsupported language.
  const std::string long_language(161, 'a');
  const std::vector<Case> cases = {
      {&mixed, "Chinese", false, "= zh"},
      {&mixed, "CHINESE", false, "= zh"},
      {&mixed, "zh", false, "= Chinese"},
      {&mixed, "French", true, "= <French>"},
      {&mixed, "  French ", false, "= French"},
      {&list, "english", false, "= en"},
      {&list, "en", false, "= en"},
      {&list, "EN", false, "LOCAL_LANGUAGE_UNSUPPORTED|当前本地配置未声明支持“EN”，请检查语言映射。"},
      {&list, "French", true, "LOCAL_LANGUAGE_UNSUPPORTED|当前本地配置未声明支持“French”，请检查语言映射。"},
      {&list, "", false, "LOCAL_LANGUAGE_UNSUPPORTED|当前本地配置未声明支持“（空）”，请检查语言映射。"},
      {&list, "   ", false, "LOCAL_LANGUAGE_UNSUPPORTED|当前本地配置未声明支持“（空）”，请检查语言映射。"},
      {&unknown, " 日本語 ", false, "= 日本語"},
      {&unknown, "", true, "= <>"},
      {&unknown, long_language, true, "LOCAL_CAPABILITY_MISMATCH|当前任务的语言标识格式无效。"},
      {&list, long_language, false, "LOCAL_CAPABILITY_MISMATCH|当前任务的语言标识格式无效。"},
      {&unknown, "en\x01", false, "LOCAL_CAPABILITY_MISMATCH|当前任务的语言标识格式无效。"},
      {&unknown, "en\xc2\x9f" "x", false, "LOCAL_CAPABILITY_MISMATCH|当前任务的语言标识格式无效。"},
  };
  for (const auto& c : cases) {
    // Passing nullptr means no fallback. Outside list mode an unmatched language then comes back
    // trimmed but otherwise unchanged, so "  French " gives French.
    EXPECT_EQ(outcome([&] { return c.capability->resolve(c.language, c.with_fallback ? upper : nullptr); }), c.want)
        << c.language;
  }
}

TEST(LanguageCapability, AdvertisedDeclarations) {
  EXPECT_EQ(advertised(nullptr), R"(= {"mode": "unknown", "source": "advertised", "items": []})");
  // A declared source is optional and gets replaced: "manual" comes back as advertised. items is
  // required even for mode all. An item may spell its value requestValue or request_value, but
  // having both is a conflict, even when they are equal.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(), R"(= {"mode": "unknown", "source": "advertised", "items": []})"},
      {Json{{"mode", "all"}, {"source", "manual"}, {"items", Json::array()}},
       R"(= {"mode": "all", "source": "advertised", "items": []})"},
      {Json{{"mode", "list"}, {"items", Json::array({Json{{"language", "en"}, {"requestValue", "en-US"}}})}},
       R"(= {"mode": "list", "source": "advertised", "items": [{"language": "en", "request_value": "en-US"}]})"},
      {Json{{"items", Json::array()}}, kAdvertised},
      {Json{{"mode", "list"}, {"items", Json::array()}}, kAdvertised},
      {Json{{"mode", "all"}, {"items", Json::object()}}, kAdvertised},
      {Json{{"mode", "all"}}, kAdvertised},
      {Json{{"mode", "all"}, {"items", Json::array()}, {"x", 1}}, kAdvertised},
      {Json::array(), kAdvertised},
      {Json{{"mode", "all"}, {"items", Json::array({"en"})}}, kAdvertisedItem},
      {Json{{"mode", "all"}, {"items", Json::array({Json{{"language", "en"}, {"request_value", "en"}, {"id", 1}}})}},
       kAdvertisedItem},
      {Json{{"mode", "all"},
            {"items", Json::array({Json{{"language", "en"}, {"request_value", "en"}, {"requestValue", "en"}}})}},
       kConflict},
      // Any validation failure becomes the one advertised message.
      {Json{{"mode", "all"}, {"items", Json::array({Json{{"language", "en"}}})}}, kAdvertised},
      {Json{{"mode", "all"}, {"items", Json::array({item("en", "a"), item("EN", "b")})}}, kAdvertised},
      {Json{{"mode", "list"}, {"items", items_of(257)}}, kAdvertised},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(advertised(&raw), want) << raw.dump();

  // The cause of a replaced validation failure is kept.
  Json bad = Json{{"mode", "bogus"}, {"items", Json::array()}};
  try {
    tvl::providers::local::parse_advertised_language_capability(&bad);
    ADD_FAILURE() << "accepted";
  } catch (const tvl::providers::local::LocalProviderError& e) {
    try {
      // Throws the nested cause if there is one. Otherwise it returns, and the failure on the next
      // line is reached.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const tvl::providers::local::LocalProviderError& cause) {
      EXPECT_EQ(cause.message, "本地服务语言能力配置无效。");
    }
  }

  // Configured credentials may not be echoed; empty secrets never match.
  Json echo = Json{{"mode", "all"},
                   {"items", Json::array({Json{{"language", "en"}, {"request_value", "en"}, {"label", "x-sk-123-y"}}})}};
  // The secret sits in the middle of the label, so the search is for a substring. The whole
  // declaration is refused, not shown with the secret replaced.
  EXPECT_EQ(advertised(&echo, {"", "sk-123"}), kAdvertisedSecret);
  // Another letter case does not match, and the label comes back whole.
  EXPECT_EQ(advertised(&echo, {"", "SK-123"}),
            R"(= {"mode": "all", "source": "advertised", "items": [{"language": "en", "request_value": "en", "label": "x-sk-123-y"}]})");
}
