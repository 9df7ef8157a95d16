#pragma once
// The Microsoft Translator first pass: cue texts translated in chunks (at
// most 200 cues and 4500 counted characters per request, one cue per line),
// through the cloud's translator proxy with the session token or directly
// with a subscription key, realigned by sentence lengths when the reply's
// line count differs.
//
// Reports failure only by raising. Token and configuration are read anew for
// every request; requests never follow redirects; headers and bodies are
// never logged. Waits between attempts go through an injectable sleeper.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/cloud_manager.hpp"
#include "platform/http.hpp"
#include "platform/pyjson.hpp"

namespace tvl::translation {

inline constexpr std::size_t kMsChunkCharLimit = 4500;
inline constexpr std::size_t kMsChunkLineLimit = 200;

// The 70 supported display names and their language codes, in table order.
const std::vector<std::pair<std::string, std::string>>& ms_lang_name_to_code();

// True exactly when the display name (letter case included) is in the table.
bool ms_is_supported_language(const std::optional<std::string>& lang_name);

struct MsContext {
  providers::CloudManager* cloud = nullptr;                 // none: the process's session
  std::function<void(double)> sleeper;           // none: a real wait
};

struct MsRequestParts {
  std::string url;
  http::Headers headers;
  std::vector<std::pair<std::string, std::string>> query;
};

// URL, headers and query of the route in force now; RuntimeError "No
// translator route available: ..." when there is none.
MsRequestParts ms_build_request(const std::string& to_code, const MsContext& context = {});

// The translation object of one request (three attempts on 429, 5xx and
// transport failures, waits of 1.5 s and 3 s).
Json ms_request_translation(const std::string& text, const std::string& to_code, const MsContext& context = {});

// Consecutive pieces of `text` (code points) of the given lengths.
std::vector<std::string> ms_split_by_lengths(const std::string& text, const std::vector<long long>& lengths);

// One text per source line, realigned by the reply's sentence lengths; none
// when they are unusable.
std::optional<std::vector<std::string>> ms_align_by_sentlen(const std::vector<std::string>& src_lines,
                                                            const Json& item);

// One translated text per line ("" for blank lines), in order.
std::vector<std::string> ms_translate_lines(const std::vector<std::string>& lines,
                                            const std::string& target_lang_name,
                                            const MsContext& context = {});

}  // namespace tvl::translation
