#include "main/media_actions.hpp"

#include <cstdio>
#include <system_error>

#include "alignment/cue_mix.hpp"
#include "alignment/os_error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tvl {
namespace {

// The --ref document, read whole as UTF-8 and parsed as JSON.
Json read_ref_document(const std::optional<std::string>& ref) {
  if (!ref) throw ValueError("expected str, bytes or os.PathLike object, not NoneType");
  std::string raw;
  try {
    raw = fs::read_file(*ref);
  } catch (const std::system_error& e) {
    throw RuntimeError(alignment::os_error_text(e, *ref));
  }
  if (!text::is_valid_utf8(raw)) {
    std::size_t pos = 0;
    while (pos < raw.size()) {
      std::size_t next = pos;
      if (text::decode_utf8(raw, next) == U'\uFFFD' && !text::is_valid_utf8(raw.substr(pos, next - pos))) break;
      pos = next;
    }
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", pos < raw.size() ? static_cast<unsigned char>(raw[pos]) : 0u);
    throw ValueError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                     std::to_string(pos) + ": invalid utf-8");
  }
  return pyjson::loads(raw);
}

}  // namespace

Json action_combine_cue_audio(const Options& options) {
  try {
    const Json items = read_ref_document(options.ref);
    const double duration = alignment::combine_cue_audio(items, options.output);
    Json result = Json::object();
    result["success"] = true;
    result["output"] = paths::abspath(options.output.value_or(""));
    result["duration"] = duration;
    return result;
  } catch (const std::exception& e) {
    Json result = Json::object();
    result["success"] = false;
    result["error"] = e.what();
    return result;
  }
}

}  // namespace tvl
