#pragma once
// What every part of speech synthesis and its callers share: the error kinds
// that tell why a synthesis failed, the result codes and user messages paired
// with them, the reference-length thresholds of the voice-clone engine, the
// detector of "reference too short" rejections, and the batch manifest's
// version.
//
// Nothing here keeps state; every function may run on any thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/pyjson.hpp"

namespace tvl::tts {

// The cloud synthesis proxy refused the request for lack of usage quota.
struct QuotaExceededError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The voice-clone service rejected the reference clip for lacking valid
// speech; sending the same clip again can never succeed.
struct ReferenceRejectedTooShortError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A cue-local voice-clone reference is still too short after recovery.
struct ReferenceRejectedTooShortAfterRetryError : ReferenceRejectedTooShortError {
  using ReferenceRejectedTooShortError::ReferenceRejectedTooShortError;
};
// The project's fixed reference audio was rejected by the voice-clone service.
struct FixedReferenceAudioRejectedError : ReferenceRejectedTooShortError {
  using ReferenceRejectedTooShortError::ReferenceRejectedTooShortError;
};
// The project's fixed reference audio is missing or not a usable file.
struct FixedReferenceAudioInvalidError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr double CADRIX_MIN_REFERENCE_SECONDS = 5.0;
inline constexpr double CADRIX_PAD_REFERENCE_SECONDS = 6.0;
inline constexpr double CADRIX_RETRY_REFERENCE_SECONDS = 10.0;
inline constexpr const char* CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE = "CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD";
inline constexpr const char* CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR =
    "Cadrix reference audio is still too short after rebuilding from the same speaker. Please use a longer, "
    "clear same-speaker reference.";
inline constexpr const char* CADRIX_REFERENCE_REBUILD_FAILED_ERROR =
    "Could not build a usable same-speaker reference after Cadrix rejected the original reference. Please "
    "provide a longer, clear same-speaker reference.";
inline constexpr const char* FIXED_REFERENCE_AUDIO_REJECTED_CODE = "FIXED_REFERENCE_AUDIO_REJECTED";
inline constexpr const char* FIXED_REFERENCE_AUDIO_REJECTED_ERROR =
    "The fixed project reference audio was rejected by the voice-clone service. Please replace it with a "
    "longer, clear voice recording.";
inline constexpr const char* FIXED_REFERENCE_AUDIO_INVALID_CODE = "FIXED_REFERENCE_AUDIO_INVALID";
inline constexpr const char* FIXED_REFERENCE_AUDIO_INVALID_ERROR =
    "The fixed project reference audio is missing or invalid.";
inline constexpr int BATCH_TTS_MANIFEST_VERSION = 2;
// The user text of a spent quota when the service gave none.
inline constexpr const char* DEFAULT_QUOTA_MESSAGE = "当前套餐的算子已用完。你可以升级套餐、或购买算子包";

// The 12 lower-case markers of a "reference too short" rejection, in order.
const std::vector<std::string>& reference_too_short_markers();

// True when the (lower-cased) text holds one of the markers.
bool is_reference_too_short_error(std::string_view detail);

// How synthesis waits (the voice-clone retries, the batch staggers); tests
// pass a recorder instead of the real sleep.
using SleepFn = std::function<void(double seconds)>;
void real_sleep(double seconds);

// Python's str() of a JSON scalar: a string as it is, an integer in digits,
// a float in shortest round-trip form, True / False / None. Containers are
// written as JSON text.
std::string text_of(const Json& value);

// One log line on standard output, written (with its line feed) in one write,
// so that lines of concurrent workers never mix.
void log_line(std::string_view line);

}  // namespace tvl::tts
