/*
 * Answers speech-to-text, chat translation and text-to-speech requests over HTTP from a fixed
 * script, a small phrase table and espeak-ng. The constructor installs the routes, start() binds
 * the port and then listens on a separate thread, and stop() ends that thread. Each route body
 * runs inside a wrapper that adds the latency, turns exceptions into error replies and logs the
 * request. Handlers can run in parallel, so the log sits behind a mutex and the clip counter is
 * atomic, while the options are only read once the constructor has set them. busy_time() works
 * from a copy of that log.
 */
#include "local_service/dub_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"

namespace tvl::tools {
namespace {

struct Phrase {
  const char* english;
  const char* chinese;
  const char* shorter;  // a shorter way to say the Chinese line
};

// Searched from top to bottom by exact text, so punctuation and case count: "hello." does not find
// "Hello.". Where no shorter wording is given, the last two columns are equal, and compression
// then returns the same line.
constexpr Phrase kPhrases[] = {
    {"Welcome to our kitchen.", "欢迎来到我们的厨房。", "欢迎来到厨房。"},
    {"Today we are going to bake fresh bread.", "今天我们要烤新鲜的面包。", "今天烤面包。"},
    {"First, mix the flour with warm water.", "首先，把面粉和温水混合在一起。", "先把面粉和温水混合。"},
    {"Let the dough rest for one hour.", "让面团静置一个小时。", "面团静置一小时。"},
    {"Then bake it until it turns golden.", "然后把它烤到变成金黄色。", "再烤到金黄。"},
    {"Thank you for watching, and enjoy your meal.", "感谢您的收看，祝您用餐愉快。", "谢谢收看，用餐愉快。"},
    {"Hello.", "你好。", "你好。"},
    {"Thank you.", "谢谢你。", "谢谢。"},
    {"Goodbye.", "再见。", "再见。"},
};

constexpr const char* kBrief =
    "Synopsis: A narrator shows how to bake bread at home.\n"
    "Terms: dough -> 面团; flour -> 面粉; bread -> 面包\n"
    "Speakers: one narrator\n"
    "Tone: friendly and plain";

using Clock = std::chrono::steady_clock;

// A failure of the service itself (answered 500), not of the request.
struct ServiceFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// rfind with position 0 can match only at the start, so the rest of a long prompt is not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

Json error_body(const std::string& message) { return Json{{"error", {{"message", message}}}}; }

std::string dump(const Json& value) { return pyjson::dumps(value); }

// The array of lines at the end of a prompt: the first "[" from which the
// rest of the text reads as one JSON array.
std::optional<Json> trailing_array(const std::string& prompt) {
  // The text must parse from the bracket to its very end, so brackets in the instructions fail and
  // the scan moves on. In `Use [x] marks: ["Hello."]` the first bracket fails and the second
  // yields the array. Going left to right also finds an outer array before one nested in it.
  for (std::size_t at = prompt.find('['); at != std::string::npos; at = prompt.find('[', at + 1)) {
    try {
      Json value = pyjson::loads(std::string_view(prompt).substr(at));
      if (value.is_array()) return value;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// A missing member and one that is not a string both give "", so callers need one test for either
// case.
std::string text_member(const Json& item, const char* key) {
  const Json& v = pyjson::member_or_null(item, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// One element of a first-pass, polish or compression array.
std::string answer_line(const Json& item) {
  // A first-pass line outside the table comes back unchanged, so the reply still has one entry for
  // it.
  if (item.is_string()) return chinese_for(item.get<std::string>()).value_or(item.get<std::string>());
  if (!item.is_object()) throw std::runtime_error("input lines must be texts or objects");
  const std::string src = text_member(item, "src");
  // The mere presence of "current" selects compression, and it is tested before the table lookup
  // by "src", which would otherwise return the full-length line.
  if (item.contains("current")) {
    const std::string current = text_member(item, "current");
    return shorter_chinese(current).value_or(current);
  }
  // For polish the table wins over the draft. Without a table entry the draft is kept, and a blank
  // draft falls back to the source line.
  if (auto zh = chinese_for(src)) return *zh;
  const std::string draft = text_member(item, "draft");
  return text::strip(draft).empty() ? src : draft;
}

std::string last_user_message(const Json& request) {
  const Json& messages = pyjson::member_or_null(request, "messages");
  if (!messages.is_array()) throw std::runtime_error("messages must be an array");
  // Walks from the newest message back. A user message whose content is not a string is passed
  // over, and an older one may be used instead.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->is_object() && pyjson::member_or_null(*it, "role") == "user") {
      const Json& content = pyjson::member_or_null(*it, "content");
      if (content.is_string()) return content.get<std::string>();
    }
  }
  throw std::runtime_error("no user message");
}

// "Text: <line>\n\n" of a one-line translation request.
std::optional<std::string> single_line(const std::string& prompt) {
  // The marker includes the blank line before it, so a prompt that opens directly with "Text: "
  // does not match.
  const std::string marker = "\n\nText: ";
  const auto at = prompt.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + marker.size();
  // The line ends at the next blank line, or at the end of the prompt if there is none:
  // "Translate.\n\nText: Hello.\n\nReply briefly." gives "Hello.".
  const auto end = prompt.find("\n\n", begin);
  return prompt.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The parts of a multipart/form-data request by name.
using Form = std::vector<std::pair<std::string, std::string>>;

// The first part of that name wins. An absent part and an empty one both give ""; use has_part()
// where the difference matters.
std::string form_value(const Form& form, const std::string& name) {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return "";
}

bool has_part(const Form& form, const std::string& name) {
  return std::any_of(form.begin(), form.end(), [&](const auto& p) { return p.first == name; });
}

}  // namespace

// One bad segment rejects the whole script; no partial list is returned.
std::vector<ScriptSegment> read_script(const std::string& path) {
  Json document;
  try {
    document = pyjson::loads(fs::read_file(path));
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read the script " + path + ": " + e.what());
  }
  if (!document.is_array()) throw std::runtime_error("the script must be a JSON array of segments");
  std::vector<ScriptSegment> script;
  for (const Json& item : document) {
    // The size so far is the zero-based index of the current item, since each earlier item was
    // accepted.
    const std::string where = "script segment " + std::to_string(script.size());
    const Json& start = pyjson::member_or_null(item, "start");
    const Json& end = pyjson::member_or_null(item, "end");
    const Json& text = pyjson::member_or_null(item, "text");
    if (!start.is_number() || !end.is_number() || !text.is_string()) {
      throw std::runtime_error(where + " needs numbers start and end and a text");
    }
    ScriptSegment segment{start.get<double>(), end.get<double>(), text.get<std::string>()};
    // Written as a negated condition so that a NaN, for which comparisons are false, is rejected
    // too. A segment of zero length passes.
    if (!(segment.start >= 0.0 && segment.end >= segment.start)) {
      throw std::runtime_error(where + " must have 0 <= start <= end");
    }
    script.push_back(std::move(segment));
  }
  return script;
}

std::optional<std::string> chinese_for(const std::string& english) {
  const std::string key = text::strip(english);
  for (const Phrase& p : kPhrases) {
    if (key == p.english) return std::string(p.chinese);
  }
  return std::nullopt;
}

// Matches only the full Chinese line, so a line already shortened to a different wording gives
// none, and answer_line() then keeps it as it is.
std::optional<std::string> shorter_chinese(const std::string& chinese) {
  const std::string key = text::strip(chinese);
  for (const Phrase& p : kPhrases) {
    if (key == p.chinese) return std::string(p.shorter);
  }
  return std::nullopt;
}

std::optional<std::string> espeak_voice(const std::string& language) {
  const std::string l = text::ascii_lower(text::strip(language));
  // Names match anywhere in the text, so "Chinese (Simplified)" works, while codes must be equal
  // or start with "zh-". This has to precede the general pattern, which would return "zh" itself.
  if (l.find("chinese") != std::string::npos || l.find("mandarin") != std::string::npos || l == "zh" ||
      starts_with(l, "zh-") || l == "cmn") {
    return "cmn";
  }
  if (l.find("english") != std::string::npos || l == "en" || starts_with(l, "en-")) return "en";
  // Matched against the lowered text as a whole: "pt-BR" becomes "pt-br" and passes, while
  // "french" is too long for a code and gives none. Being static, the pattern is compiled once.
  static const std::regex code("[a-z]{2,3}(-[a-z0-9]{2,8})*");
  if (std::regex_match(l, code)) return l;
  return std::nullopt;
}

std::string chat_content(const std::string& request_body) {
  Json request;
  try {
    request = pyjson::loads(request_body);
  } catch (const std::exception&) {
    throw std::runtime_error("the body is not JSON");
  }
  const std::string prompt = last_user_message(request);
  // Tested first because the subtitles that follow may themselves contain a "Text: " paragraph or
  // brackets.
  if (starts_with(prompt, "Source subtitles:")) return kBrief;
  // A one-line request is answered with bare text, not with a JSON array; an unknown line is
  // echoed trimmed.
  if (auto line = single_line(prompt)) return chinese_for(*line).value_or(text::strip(*line));
  const std::optional<Json> lines = trailing_array(prompt);
  if (!lines) throw std::runtime_error("the last user message holds no array of lines");
  Json answers = Json::array();
  // Answers keep the order and number of the input lines. An item that is neither text nor object
  // throws and fails the whole request.
  for (const Json& item : *lines) answers.push_back(answer_line(item));
  return dump(answers);
}

// ---- the server -------------------------------------------------------------

struct DubService::Impl {
  ServiceOptions options;
  httplib::Server server;
  std::thread thread;
  // 0 before start(), and -1 after a failed bind.
  int port = 0;
  std::string scratch;
  std::atomic<unsigned> clip_counter{0};
  // Guards served alone; it is mutable so that const readers can lock it.
  mutable std::mutex mutex;
  std::vector<ServedRequest> served;

  void record(const httplib::Request& req, int status, Clock::time_point begin) {
    std::lock_guard<std::mutex> lock(mutex);
    // The end time is read while the lock is held, so entries are stored in order of their end.
    // Their begin times may be out of order, which is why busy_time() sorts.
    served.push_back({req.method + " " + req.path, status, begin, Clock::now()});
  }

  static void reply_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
  }

  Json model_list() const {
    Json data = Json::array();
    for (const auto& id : options.models) data.push_back(Json{{"id", id}, {"object", "model"}});
    return Json{{"object", "list"}, {"data", std::move(data)}};
  }

  Json capabilities() const {
    Json body = model_list();
    Json items = Json::array({Json{{"language", "Chinese"}, {"request_value", "zh"}},
                              Json{{"language", "English"}, {"request_value", "en"}}});
    body["capabilities"] = Json{{"languages", {{"mode", "all"}, {"items", std::move(items)}}}};
    return body;
  }

  // Segment texts carry a leading space, while the whole text is joined with single spaces:
  // "Hello." and "Goodbye." give " Hello.", " Goodbye." and "Hello. Goodbye.".
  Json transcription() const {
    Json segments = Json::array();
    std::string whole;
    for (std::size_t i = 0; i < options.script.size(); ++i) {
      const ScriptSegment& s = options.script[i];
      segments.push_back(Json{{"id", i}, {"start", s.start}, {"end", s.end}, {"text", " " + s.text}});
      whole += (whole.empty() ? "" : " ") + s.text;
    }
    return Json{{"text", whole}, {"language", "en"}, {"segments", std::move(segments)}};
  }

  Json chat_reply(const std::string& body) const {
    // Throws on an unreadable request before any reply is built, and the route wrapper turns that
    // into a 400.
    const std::string content = chat_content(body);
    Json choice = {{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}};
    return Json{{"id", "chatcmpl-local"}, {"object", "chat.completion"}, {"choices", Json::array({choice})}};
  }

  // The text spoken in the request's language, as WAV bytes.
  std::string speech(const Form& form) {
    const std::string text = form_value(form, "text");
    // The request is checked in full before espeak-ng is started; these failures are plain runtime
    // errors and so count as the client's, answered 400.
    if (text::strip(text).empty()) throw std::runtime_error("text is empty");
    const std::string format = form_value(form, "response_format");
    if (!format.empty() && format != "wav") throw std::runtime_error("only the response format wav is served");
    const auto voice = espeak_voice(form_value(form, "language"));
    if (!voice) throw std::runtime_error("unsupported language");
    // The atomic increment gives parallel requests different file names in the shared scratch
    // folder.
    const std::string clip = scratch + "/clip_" + std::to_string(clip_counter++) + ".wav";
    proc::RunOptions run;
    run.stdout_mode = proc::Output::Discard;
    // Passed on standard input, so a text that begins with "-" cannot be taken for an option.
    run.stdin_data = text;
    run.timeout = std::chrono::seconds(60);
    const proc::RunResult result = proc::run({"espeak-ng", "-v", *voice, "-w", clip}, run);
    // Removes whatever clip the failed run left, then throws the type that the wrapper answers
    // with 500.
    if (result.exit_code != 0) {
      fs::remove_all(clip);
      throw ServiceFault("espeak-ng failed: " + text::one_line(result.stderr_text));
    }
    std::string bytes = fs::read_file(clip);
    fs::remove_all(clip);
    return bytes;
  }

  void install_routes();
};

void DubService::Impl::install_routes() {
  auto timed = [this](auto body) {
    // Copies body, because the handler is called long after install_routes() has returned. The
    // captured this stays valid since Impl lives on the heap and owns the server.
    return [this, body](const httplib::Request& req, httplib::Response& res) {
      // Taken before the sleep, so the configured latency counts as handling time.
      const auto begin = Clock::now();
      std::this_thread::sleep_for(options.latency);
      try {
        body(req, res);
      } catch (const ServiceFault& e) {
        reply_json(res, 500, error_body(e.what()));
      } catch (const std::exception& e) {
        reply_json(res, 400, error_body(e.what()));
      }
      // Runs before the library sends the response, so a client that has its answer will find the
      // request in served().
      record(req, res.status, begin);
    };
  };
  // The pattern has to match the whole path, and its prefix is optional: both
  // "/v1/tts/generate/capabilities" and the bare route are served.
  server.Get(R"((/.*)?/tts/generate/capabilities)",
             timed([this](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, capabilities()); }));
  server.Get(R"((/.*)?/models)",
             timed([this](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, model_list()); }));
  server.Post(R"((/.*)?/chat/completions)", timed([this](const httplib::Request& req, httplib::Response& res) {
                reply_json(res, 200, chat_reply(req.body));
              }));

  // Multipart routes read their parts through a content reader.
  auto form_route = [timed](auto body) {
    return [timed, body](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      Form form;
      if (req.is_multipart_form_data()) {
        reader(
            [&form](const httplib::MultipartFormData& part) {
              // Each part header opens a new entry, and the data that follows is appended to the
              // last one, as a part may arrive in several pieces.
              form.emplace_back(part.name, "");
              return true;
            },
            [&form](const char* data, std::size_t n) {
              if (!form.empty()) form.back().second.append(data, n);
              return true;
            });
      } else {
        // Reads and drops a body that is not multipart. The form stays empty, which both form
        // routes answer with 400.
        reader([](const char*, std::size_t) { return true; });
      }
      // The clock and the latency start here, after the body has been read, so upload time is not
      // counted. Capturing form by reference works because the call finishes before this handler
      // returns.
      timed([&](const httplib::Request& r, httplib::Response& s) { body(form, r, s); })(req, res);
    };
  };
  server.Post(R"((/.*)?/audio/transcriptions)",
              httplib::Server::HandlerWithContentReader(
                  form_route([this](const Form& form, const httplib::Request&, httplib::Response& res) {
                    // Only the presence of the part is checked; its content plays no role in the
                    // answer.
                    if (!has_part(form, "file")) throw std::runtime_error("the form has no file part");
                    reply_json(res, 200, transcription());
                  })));
  server.Post(R"((/.*)?/tts/generate)", httplib::Server::HandlerWithContentReader(form_route(
                                            [this](const Form& form, const httplib::Request&, httplib::Response& res) {
                                              res.status = 200;
                                              res.set_content(speech(form), "audio/wav");
                                            })));
}

DubService::DubService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->scratch = fs::make_temp_dir("tvl_local_service_");
  impl_->server.set_tcp_nodelay(true);
  // A port that another server holds is refused, not shared (no SO_REUSEPORT).
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    // Allows binding again soon after a stop, while old connections of the port are still in
    // TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->server.set_keep_alive_timeout(2);
  impl_->server.set_payload_max_length(512u * 1024u * 1024u);
  impl_->install_routes();
}

DubService::~DubService() {
  // Stopping joins the server thread first, so no handler is still writing a clip when the scratch
  // folder is removed.
  stop();
  fs::remove_all(impl_->scratch);
}

int DubService::start(int port) {
  auto& server = impl_->server;
  // Both ways of binding report failure as -1. Binding happens on the caller's thread, so the
  // error can be thrown before a server thread exists.
  impl_->port = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (impl_->port <= 0) throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Waits in steps of 1 ms, about 5 s at most, until the server runs, because the library's stop()
  // has no effect on a server that is not running yet. The port is returned even if the wait runs
  // out.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return impl_->port;
}

int DubService::port() const { return impl_->port; }

std::string DubService::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void DubService::stop() {
  impl_->server.stop();
  // Not joinable before start() or after an earlier stop(), which makes repeated calls harmless.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<ServedRequest> DubService::served() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->served;
}

void DubService::clear_served() {
  // A request still being handled is logged when it finishes, so it can appear after this call.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->served.clear();
}

// Measures the union of the logged intervals, so overlaps count once: 0-2, 1-3 and 5-6 s give 3 +
// 1 = 4 s. Requests still in progress are not included.
std::chrono::duration<double> DubService::busy_time() const {
  std::vector<ServedRequest> all = served();
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
  std::chrono::duration<double> total{0};
  std::optional<std::pair<Clock::time_point, Clock::time_point>> open;
  for (const auto& r : all) {
    if (open && r.begin <= open->second) {
      // The maximum matters when a request lies inside another: after 0-5, the interval 1-2 must
      // not pull the end back to 2.
      open->second = std::max(open->second, r.end);
      continue;
    }
    if (open) total += open->second - open->first;
    open.emplace(r.begin, r.end);
  }
  // Adds the last interval, which no later request has closed; with an empty log the total stays
  // 0.
  if (open) total += open->second - open->first;
  return total;
}

}  // namespace tvl::tools
