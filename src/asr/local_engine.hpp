#pragma once
// The local provider's transcription as a recognition engine: the user's
// service behind the envelope, reached through LocalOpenAIProvider (opened
// when the engine is made, closed by close()). Every failure is a
// LocalProviderError of the adapter. Action thread only.
#include <memory>
#include <string>

#include "asr/engine.hpp"

namespace tvl::asr {

// The engine of a validated config (local_provider, language).
std::unique_ptr<TranscriptionEngine> make_local_provider_engine(const EngineConfig& config);

// The transcription request language when the envelope's capability leaves
// the choice open: an exact display name of the recognition language table
// becomes its code, then the base ISO 639 code of that (empty: no language
// is sent). Never throws.
std::string default_openai_asr_language(const std::string& language);

}  // namespace tvl::asr
