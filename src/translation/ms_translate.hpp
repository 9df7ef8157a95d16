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

namespace tvl::ms_translate {

inline constexpr std::size_t CHUNK_CHAR_LIMIT = 4500;
inline constexpr std::size_t CHUNK_LINE_LIMIT = 200;

// The 70 supported display names and their language codes, in table order.
const std::vector<std::pair<std::string, std::string>>& lang_name_to_code();

// True exactly when the display name (letter case included) is in the table.
bool is_supported_language(const std::optional<std::string>& lang_name);

struct Context {
  CloudManager* cloud = nullptr;                 // none: the process's session
  std::function<void(double)> sleeper;           // none: a real wait
};

struct RequestParts {
  std::string url;
  http::Headers headers;
  std::vector<std::pair<std::string, std::string>> query;
};

// URL, headers and query of the route in force now; RuntimeError "No
// translator route available: ..." when there is none.
RequestParts build_request(const std::string& to_code, const Context& context = {});

// The translation object of one request (three attempts on 429, 5xx and
// transport failures, waits of 1.5 s and 3 s).
Json request_translation(const std::string& text, const std::string& to_code, const Context& context = {});

// Consecutive pieces of `text` (code points) of the given lengths.
std::vector<std::string> split_by_lengths(const std::string& text, const std::vector<long long>& lengths);

// One text per source line, realigned by the reply's sentence lengths; none
// when they are unusable.
std::optional<std::vector<std::string>> align_by_sentlen(const std::vector<std::string>& src_lines,
                                                         const Json& item);

// One translated text per line ("" for blank lines), in order.
std::vector<std::string> translate_lines(const std::vector<std::string>& lines, const std::string& target_lang_name,
                                         const Context& context = {});

}  // namespace tvl::ms_translate
