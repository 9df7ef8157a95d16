/*
 * Turns request lines into reply lines. run_vocal_daemon reads a line, daemon_reply parses it,
 * fills a SeparationConfig and calls the separator it was given, and send_reply prints the result.
 * A failed request becomes a reply with success false instead of ending the loop, and nothing is
 * kept here from one request to the next.
 */
#include "separation/vocal_daemon.hpp"

#include "runtime/log_tee.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace tvl::separation {
namespace {

Json reply_head(const Json& id, bool success) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["success"] = success;
  return reply;
}

// The id is null because these failures come before the request's id is read; they are not passed
// to the trace writer either.
Json invalid_request(const std::string& description) {
  Json reply = reply_head(nullptr, false);
  reply["error"] = "invalid request json: " + description;
  return reply;
}

// A required text member; a missing key fails with its name in quotes.
std::string required_text(const Json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end()) throw ValueError(text::py_repr(key));
  if (!it->is_string())
    throw ValueError(std::string("expected str, bytes or os.PathLike object, not ") + pyjson::type_name(*it));
  return it->get<std::string>();
}

// A missing or null name leaves the model unset; a number such as 5 becomes the text "5" instead
// of a failure.
std::optional<std::string> model_name_of(const Json& request) {
  const auto it = request.find("model_name");
  if (it == request.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return pyjson::dumps(*it);
}

}  // namespace

std::optional<Json> daemon_reply(const std::string& line, const Separator& separate, const TraceWriter& trace) {
  if (const auto bad = text::utf8_decode_error_text(line)) return invalid_request(*bad);
  const std::string stripped = text::strip(line);
  if (stripped.empty()) return std::nullopt;
  Json request;
  try {
    request = pyjson::loads(stripped);
  } catch (const std::exception& e) {
    return invalid_request(e.what());
  }
  if (!request.is_object()) return invalid_request("a request must be a JSON object");
  // Taken before the try block so that the failure reply below can still carry it.
  const Json id = request.contains("id") ? request["id"] : Json(nullptr);
  try {
    const std::string input = required_text(request, "input");
    SeparationConfig config;
    config.output_dir = required_text(request, "output_dir");
    const auto gpu = request.find("use_gpu");
    config.use_gpu = gpu == request.end() || pyjson::truthy(*gpu);
    config.model = model_name_of(request);
    const SeparationResult result = separate(config, input);
    Json reply = reply_head(id, true);
    const Json members = result.to_json();
    // Copied after the head, so a member named id or success would replace the value set there.
    for (auto it = members.begin(); it != members.end(); ++it) reply[it.key()] = it.value();
    return reply;
  } catch (const std::exception& e) {
    if (trace) trace(e);
    Json reply = reply_head(id, false);
    reply["error"] = e.what();
    return reply;
  }
}

// The full line is built first, so a failure in dumps leaves no partial line on the output.
void send_reply(const Json& payload) { runtime::write_stdout(std::string(kRespMarker) + pyjson::dumps(payload) + "\n"); }

void run_vocal_daemon(std::istream& in, const Separator& separate, const TraceWriter& trace) {
  runtime::print_line(kDaemonStartLine);
  std::string line;
  while (std::getline(in, line)) {
    const std::optional<Json> reply = daemon_reply(line, separate, trace);
    if (!reply) continue;
    try {
      send_reply(*reply);
    } catch (const std::exception& e) {
      // Writing the reply failed: one failure reply in its place.
      if (trace) trace(e);
      // Keeps the id of the reply that could not be sent; an exception from this second send
      // leaves the loop.
      Json failure = reply_head(reply->value("id", Json(nullptr)), false);
      failure["error"] = e.what();
      send_reply(failure);
    }
  }
}

}  // namespace tvl::separation
