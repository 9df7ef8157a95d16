// The synthesis engines' one shape: which engine a config makes, how the
// config checks and prints itself, and each vendor's policy as the batch and
// the single cue read it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/local/errors.hpp"
#include "support/local_service.hpp"
#include "support/test_util.hpp"
#include "tts/batch_pool.hpp"
#include "tts/engine.hpp"

namespace tts = tvl::tts;

namespace {

TEST(TtsEngine, FactoryAndPolicies) {
  struct Case {
    std::optional<std::string> service;
    std::string vendor;
    std::string name;
    double stagger;
    std::optional<std::int64_t> max_workers;
    bool speaker_voices;
    std::optional<double> min_speech;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "indextts2", "IndexTTS2", 0.3, std::nullopt, false, std::nullopt},
      {" Index ", "indextts2", "IndexTTS2", 0.3, std::nullopt, false, std::nullopt},
      {"unknown", "indextts2", "IndexTTS2", 0.3, std::nullopt, false, std::nullopt},
      {"eleven_v3", "elevenlabs", "ElevenLabs", 0.3, std::nullopt, false, std::nullopt},
      {"CX", "cadrix", "Cadrix", 0.5, 2, true, 5.0},
  };
  for (const Case& c : cases) {
    const tts::SynthesisConfig config{c.service, nullptr};
    EXPECT_EQ(config.vendor(), c.vendor) << config.to_string();
    const auto engine = tts::make_synthesis_engine(config);
    EXPECT_EQ(engine->name(), c.name);
    const tts::BatchPolicy policy = engine->batch_policy();
    EXPECT_EQ(policy.stagger_seconds, c.stagger) << c.name;
    EXPECT_EQ(policy.max_workers, c.max_workers) << c.name;
    EXPECT_EQ(policy.speaker_voices, c.speaker_voices) << c.name;
    EXPECT_EQ(engine->cue_clip_rule().min_speech_seconds, c.min_speech) << c.name;
    EXPECT_EQ(engine->speaker_voice_key("A", "tag").has_value(), c.speaker_voices) << c.name;
  }
  const auto cadrix = tts::make_synthesis_engine(tts::SynthesisConfig{"cadrix", nullptr});
  EXPECT_EQ(cadrix->fixed_voice_key("0123456789"), "fixed_0123456789");
  EXPECT_EQ(cadrix->speaker_voice_key("1", "0123456789"), "spk1_0123456789");
  EXPECT_EQ(cadrix->language_refusal("Klingon"),
            "❌ Cadrix does not support this target language. Use the premium tier instead.");
  EXPECT_EQ(tts::make_synthesis_engine(tts::SynthesisConfig{})->language_refusal("Japanese"),
            "❌ IndexTTS2 only supports Chinese and English target languages.");
  const tts::SynthesisConfig eleven{"elevenlabs", nullptr};
  EXPECT_EQ(tts::make_synthesis_engine(eleven)->language_refusal("Klingon"), std::nullopt);
  const tts::SynthesisConfig cx{"cx", nullptr};
  EXPECT_EQ(cx.to_string(), "SynthesisConfig(vendor=cadrix, service=cx)");
  EXPECT_EQ(tts::SynthesisConfig{}.to_string(), "SynthesisConfig(vendor=indextts2, service=<default>)");
}

TEST(TtsEngine, LocalServiceConfig) {
  auto config = std::make_shared<tvl::providers::local::LocalProviderConfig>(
      tvl::test::local_service_config("http://127.0.0.1:9", "tts", "tvl_tts_v1"));
  const tts::SynthesisConfig local{"cadrix", config};
  EXPECT_EQ(local.vendor(), "local");  // the local service serves whatever the name says
  EXPECT_EQ(tts::make_synthesis_engine(local)->name(), std::string("Local"));
  // The local batch: no stagger between submissions, the envelope's
  // concurrency as the pool, the lines with the record's text as it is.
  config->max_concurrency = 3;
  const tts::BatchPolicy policy = tts::make_synthesis_engine(local)->batch_policy();
  EXPECT_EQ(policy.stagger_seconds, 0.0);
  EXPECT_EQ(policy.pool_size, 3);
  EXPECT_EQ(policy.max_workers, std::nullopt);
  EXPECT_FALSE(policy.speaker_voices);
  EXPECT_EQ(policy.events, tts::BatchEvents::Local);
  EXPECT_EQ(tts::requested_pool_workers(policy, 2, 5), 2);  // at most one worker per cue
  EXPECT_EQ(tts::requested_pool_workers(policy, 7, 5), 3);
  EXPECT_EQ(tts::requested_pool_workers(tts::BatchPolicy{}, 7, 5), 5);  // a cloud batch keeps its batch-size rule

  config->protocol = "openai";
  // The policy needs no serving config: each cue of such a batch fails on its own.
  EXPECT_EQ(tts::batch_policy_of(local).pool_size, 3);
  try {
    tts::make_synthesis_engine(local);
    ADD_FAILURE() << "no error";
  } catch (const tvl::providers::local::LocalProviderError& e) {
    EXPECT_EQ(e.code + "|" + e.message, "LOCAL_CAPABILITY_MISMATCH|本地 TTS 仅支持具备参考音频克隆能力的 TVL TTS v1 协议。");
  }
}

}  // namespace
