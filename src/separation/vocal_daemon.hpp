#pragma once
// The resident separation daemon: one JSON request per line on the input
// stream, served one at a time in arrival order, each answered with one
// line "__TVL_RESP__" + JSON object on standard output (a single write,
// flushed). The separation's own log and progress lines share standard
// output; stack traces of failed requests go to the trace writer. Returns
// when the input ends.
#include <exception>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "platform/pyjson.hpp"
#include "separation/vocal_separation.hpp"

namespace tvl::separation {

inline constexpr const char* kRespMarker = "__TVL_RESP__";
inline constexpr const char* kDaemonStartLine = "[VocalDaemon] 启动完成，等待任务...";

using TraceWriter = std::function<void(const std::exception&)>;

// The reply to one request line; none for a blank line. The request's
// "input", "output_dir" (both required texts), "use_gpu" (default true) and
// "model_name" make the separation's configuration. Failures of the
// separation are passed to `trace` and answered with their message.
std::optional<Json> daemon_reply(const std::string& line, const Separator& separate, const TraceWriter& trace);

// Writes "__TVL_RESP__" + the JSON text of `payload` + "\n" in one write.
void send_reply(const Json& payload);

// The loop: the start line, then one reply per non-blank line.
void run_vocal_daemon(std::istream& in, const Separator& separate, const TraceWriter& trace);

}  // namespace tvl::separation
