#pragma once
// Which synthesis engine serves a free-form service name, which ElevenLabs
// model the name selects, and which target languages IndexTTS2 and the
// voice-clone engine Cadrix can speak. Names are compared whole, after
// trimming and lower-casing; languages are matched by substring.
//
// Stateless; never fails on an unknown name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::tts {

inline constexpr const char* SERVICE_INDEXTTS2 = "indextts2";
inline constexpr const char* SERVICE_CADRIX = "cadrix";
inline constexpr const char* SERVICE_ELEVENLABS = "elevenlabs";

// The 29 language tokens of the voice-clone engine, in order.
const std::vector<std::string>& cadrix_language_tokens();

// The service name as the tables compare it: "indextts2" when absent or
// empty, else trimmed and lower-cased.
std::string normalize_service_name(const std::optional<std::string>& service);

// "indextts2", "cadrix" or "elevenlabs"; an unknown name is "indextts2".
std::string resolve_tts_service(const std::optional<std::string>& service);
// The ElevenLabs model id that the name selects, or none.
std::optional<std::string> elevenlabs_model_for_service(const std::optional<std::string>& service);
// Whether the name itself is one of the IndexTTS2 names.
bool is_indextts2_service_name(const std::optional<std::string>& service);

// An absent or empty language passes both gates.
bool is_supported_tts_language(std::string_view language);
bool is_cadrix_supported_language(std::string_view language);

}  // namespace tvl::tts
