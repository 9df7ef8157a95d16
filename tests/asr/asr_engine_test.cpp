// The engine shape of recognition: what each vendor's config refuses, what
// it prints when its engine is made, and the name the dispatch line shows.
#include <string>

#include <gtest/gtest.h>

#include "asr/engine.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {

using tvl::asr::EngineConfig;
using tvl::asr::Vendor;

// The defaults supply a key and a token, so a case leaves out only the credential it is about. The
// token is optional rather than a plain string because a missing one and an empty one are separate
// cases. diarize is not set here, so the diarize=True in the printed lines comes from the config's
// own default.
EngineConfig config_of(Vendor vendor, const std::string& language, const char* api_key = "k",
                       std::optional<std::string> token = std::string("T")) {
  EngineConfig config;
  config.vendor = vendor;
  config.language = language;
  config.api_key = api_key;
  config.token = std::move(token);
  config.features.smart_format = false;
  return config;
}

TEST(RecognitionEngineConfig, ValidateAndPrint) {
  const std::string language_error = "ASR_SOURCE_LANGUAGE_INVALID: 未选择有效的源语言，请先选择原视频语言后再转录。";
  struct Case {
    const char* name;
    EngineConfig config;
    std::string error;  // "<no error>" when valid
    std::string printed;
  };
  // "language before the key" fixes the order of the checks: the lower-case name and the empty key
  // are both bad, and the language error must win. Sorvel accepts "any name", so its language is
  // not held to the Deepgram names, and it prints nothing even when valid.
  const Case cases[] = {
      {"gateway", config_of(Vendor::DeepgramGateway, "English"), "<no error>",
       "🎙️ Deepgram ASR: language=English (code=en), smart_format=False, diarize=True\n"},
      {"direct", config_of(Vendor::DeepgramDirect, "Chinese (Mandarin, Mainland)", "k", std::nullopt), "<no error>",
       "🎙️ Deepgram ASR: language=Chinese (Mandarin, Mainland) (code=zh-CN), smart_format=False, diarize=True\n"},
      {"language before the key", config_of(Vendor::DeepgramDirect, "english", ""), language_error, ""},
      {"no key", config_of(Vendor::DeepgramGateway, "English", ""), "DEEPGRAM_API_KEY not found", ""},
      {"sorvel", config_of(Vendor::Sorvel, "any name"), "<no error>", ""},
      {"sorvel without token", config_of(Vendor::Sorvel, "English", "k", std::nullopt),
       "auth_token is required for Sorvel ASR.", ""},
      {"sorvel with an empty token", config_of(Vendor::Sorvel, "English", "k", std::string()),
       "auth_token is required for Sorvel ASR.", ""},
      {"local without envelope", config_of(Vendor::LocalProvider, "English"), "No local provider configuration for asr.",
       ""},
  };
  for (const auto& c : cases) {
    std::string error;
    // Both calls share one lambda, so a config that is refused throws before it prints and its
    // expected text is empty. error_of sits inside the capture, so the capture ends normally even
    // when validate() throws.
    const auto out = tvl::test::capture_output([&] {
      error = tvl::test::error_of([&] {
        c.config.validate();
        c.config.print();
      });
    });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(out.out, c.printed) << c.name;
  }
}

TEST(RecognitionEngineConfig, EngineNames) {
  // The two Deepgram vendors share one name, so the name alone cannot tell them apart.
  EXPECT_STREQ(tvl::asr::engine_name(Vendor::Sorvel), "sorvel");
  EXPECT_STREQ(tvl::asr::engine_name(Vendor::DeepgramGateway), "deepgram");
  EXPECT_STREQ(tvl::asr::engine_name(Vendor::DeepgramDirect), "deepgram");
  EXPECT_STREQ(tvl::asr::engine_name(Vendor::LocalProvider), "local");
}

}  // namespace
