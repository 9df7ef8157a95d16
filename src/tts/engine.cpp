/*
 * Turns a config into an engine: the config is reduced to a vendor string, and that string is
 * looked up in a constant table of maker functions. make_synthesis_engine validates before it
 * makes, while batch_policy_of skips the check and makes an engine just long enough to read its
 * policy. Both go through make_unchecked, so a new table row serves both at once.
 */
#include "tts/engine.hpp"

#include "providers/local/errors.hpp"
#include "tts/routing.hpp"

namespace tvl::tts {

// One maker per vendor file.
std::unique_ptr<SynthesisEngine> make_indextts2_engine(const SynthesisConfig& config);
std::unique_ptr<SynthesisEngine> make_elevenlabs_engine(const SynthesisConfig& config);
std::unique_ptr<SynthesisEngine> make_cadrix_engine(const SynthesisConfig& config);
std::unique_ptr<SynthesisEngine> make_local_engine(const SynthesisConfig& config);

namespace {

constexpr const char* kLocalVendor = "local";

struct VendorRow {
  const char* vendor;
  std::unique_ptr<SynthesisEngine> (*make)(const SynthesisConfig&);
};

// The factory's table: the vendor that a config names, and its maker.
const VendorRow kVendors[] = {
    {SERVICE_INDEXTTS2, &make_indextts2_engine},
    {SERVICE_ELEVENLABS, &make_elevenlabs_engine},
    {SERVICE_CADRIX, &make_cadrix_engine},
    {kLocalVendor, &make_local_engine},
};

}  // namespace

// A set `local` wins before the service name is resolved: with `local` set and a Cadrix service
// name, the answer is still "local".
std::string SynthesisConfig::vendor() const { return local ? std::string(kLocalVendor) : resolve_tts_service(service); }

void SynthesisConfig::validate() const {
  // The protocol is compared exactly, case included. Without `local` there is nothing to check.
  if (local && local->protocol != "tvl_tts_v1") {
    throw providers::local::LocalProviderError(providers::local::LOCAL_CAPABILITY_MISMATCH, "本地 TTS 仅支持具备参考音频克隆能力的 TVL TTS v1 协议。");
  }
}

std::string SynthesisConfig::to_string() const {
  std::string text = "SynthesisConfig(vendor=" + vendor() + ", service=" + service.value_or("<default>");
  if (local) text += ", local=" + local->base_url + " " + local->protocol;
  return text + ")";
}

std::optional<std::string> SynthesisEngine::fixed_voice_key(const std::string&) const { return std::nullopt; }

std::optional<std::string> SynthesisEngine::speaker_voice_key(const std::string&, const std::string&) const {
  return std::nullopt;
}

namespace {

// The vendor's engine, made without checking the config.
std::unique_ptr<SynthesisEngine> make_unchecked(const SynthesisConfig& config) {
  const std::string vendor = config.vendor();
  for (const VendorRow& row : kVendors) {
    // `vendor` is a std::string, so this compares characters and not pointers.
    if (vendor == row.vendor) return row.make(config);
  }
  return make_indextts2_engine(config);  // resolve_tts_service names only the rows above
}

}  // namespace

std::unique_ptr<SynthesisEngine> make_synthesis_engine(const SynthesisConfig& config) {
  config.validate();
  return make_unchecked(config);
}

// The temporary engine lives until the end of this statement, and the policy leaves by value.
BatchPolicy batch_policy_of(const SynthesisConfig& config) { return make_unchecked(config)->batch_policy(); }

}  // namespace tvl::tts
