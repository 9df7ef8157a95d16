/*
 * Makes sure that a named model file is present in a directory with the listed size and SHA-256.
 * ensure_model looks the name up in a ModelSource, returns an existing file that matches, and
 * otherwise checks the URL and downloads. The body goes through BodySink into a temporary file in
 * the same directory, and a rename gives it the final name only after size and digest agree. Which
 * source applies is shared state under a mutex, with the built-in source as the fallback.
 */
#include "separation/vocal_model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "runtime/log_tee.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"
#include "runtime/runtime_paths.hpp"

#ifndef TVL_VOCAL_MODEL_URL
// This macro and the two below must be string literals when the build defines them, because
// make_builtin_source reads the first character of two of them.
#define TVL_VOCAL_MODEL_URL ""
#endif
#ifndef TVL_VOCAL_MODEL_SHA256
#define TVL_VOCAL_MODEL_SHA256 ""
#endif
#ifndef TVL_MODEL_HOSTS
#define TVL_MODEL_HOSTS ""
#endif

namespace tvl::separation {
namespace {

// In bytes, about 63.7 MiB. The match is exact: the entry's size is compared with the file on
// disk, with Content-Length and with the bytes received.
constexpr std::int64_t kModelSize = 66759214;
constexpr std::size_t kBlock = 1 << 20;

ModelSource make_builtin_source() {
  ModelSource source;
  ModelEntry entry;
  entry.params = MdxParams{6144, 1024, 3072, 256, 1.035};
  // An empty macro leaves the member unset, and ensure_model then refuses the model.
  if (*TVL_VOCAL_MODEL_URL) entry.download_url = TVL_VOCAL_MODEL_URL;
  entry.download_size = kModelSize;
  if (*TVL_VOCAL_MODEL_SHA256) entry.download_sha256 = TVL_VOCAL_MODEL_SHA256;
  source.models[kDefaultModel] = entry;
  std::string hosts = TVL_MODEL_HOSTS;
  std::size_t start = 0;
  // Blank pieces are skipped: "A, ,b" gives the hosts "a" and "b". For the last piece end is the
  // size of the text, so start becomes size + 1 and the loop ends.
  while (start <= hosts.size()) {
    std::size_t end = hosts.find(',', start);
    if (end == std::string::npos) end = hosts.size();
    std::string host = text::ascii_lower(text::strip(hosts.substr(start, end - start)));
    if (!host.empty()) source.trusted_hosts.insert(host);
    start = end + 1;
  }
  return source;
}

std::mutex g_source_mutex;
// Null means that the built-in source applies.
std::unique_ptr<ModelSource> g_source_override;

// The parts of a URL as a generic URL parser splits them.
struct UrlParts {
  std::string scheme, netloc, path, query, fragment;
  bool has_query = false, has_fragment = false;
};

// Cuts the parts off what remains of the text, without decoding any of them. For example "X:a?b#c"
// gives scheme "x", path "a", query "b" and fragment "c".
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos) {
    // If a character before the colon cannot belong to a scheme, the scheme stays empty and the
    // colon remains in the rest of the text.
    bool scheme_ok = colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
    for (std::size_t i = 0; i < colon && scheme_ok; ++i) {
      const char c = url[i];
      scheme_ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (scheme_ok) {
      parts.scheme = text::ascii_lower(url.substr(0, colon));
      url.remove_prefix(colon + 1);
    }
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    const std::size_t end = url.find_first_of("/?#");
    parts.netloc = std::string(url.substr(0, end));
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  // The fragment must go before the query is looked for, since a '?' after the '#' belongs to the
  // fragment: "p#f?g" has the fragment "f?g" and no query.
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (const std::size_t q = url.find('?'); q != std::string_view::npos) {
    parts.has_query = true;
    parts.query = std::string(url.substr(q + 1));
    url = url.substr(0, q);
  }
  parts.path = std::string(url);
  return parts;
}

[[noreturn]] void fail(const std::string& message) { throw RuntimeError(message); }

// The body of the download: counted, hashed and appended to the temporary
// file as it arrives.
class BodySink {
 public:
  // Opens without O_CREAT, so the file must already exist; ensure_model makes it with
  // make_temp_file. Earlier content is cut off.
  BodySink(const std::string& path, std::int64_t expected) : path_(path), expected_(expected) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
  }
  ~BodySink() {
    if (fd_ >= 0) ::close(fd_);
  }
  void take(std::string_view piece) {
    received_ += static_cast<std::int64_t>(piece.size());
    // Tested before hashing and writing, so the file never grows beyond the expected size.
    if (received_ > expected_) fail("模型下载超过内置大小限制");
    digest_.update(piece);
    while (!piece.empty()) {
      // A write may accept only part of the piece; the loop goes on with the remainder and repeats
      // a call that a signal interrupted.
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), path_);
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Forces the content to disk and closes the file.
  void finish() {
    if (::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category(), path_);
    const int fd = fd_;
    // Cleared before the close, so that the destructor does not close the descriptor again when
    // the close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path_);
  }
  std::int64_t received() const { return received_; }
  std::string digest() { return digest_.hex_digest(); }

 private:
  std::string path_;
  std::int64_t expected_;
  std::int64_t received_ = 0;
  int fd_ = -1;
  crypto::Sha256 digest_;
};

// Before the body: the status and the headers of the answer.
void check_response(long status, const http::Headers& headers, std::int64_t expected) {
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) fail("模型下载拒绝重定向");
  if (status < 200 || status >= 300) fail("HTTP Error " + std::to_string(status));
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : headers)
      if (text::iequals_ascii(k, name)) return v;
    return std::nullopt;
  };
  const auto encoding = header("Content-Encoding");
  // Other 2xx statuses, such as 206, pass the test above and fail here. An absent Content-Encoding
  // counts as identity.
  if (status != 200 || (encoding && *encoding != "identity")) fail("模型下载响应无效");
  // A missing header reads as 0 and therefore fails the comparison with any other expected size.
  const std::string length_text = header("Content-Length").value_or("0");
  const auto length = num::parse_py_int(length_text);
  if (!length) fail("invalid literal for int() with base 10: " + text::py_repr(length_text));
  if (*length != expected) fail("模型下载大小与内置清单不一致");
}

void download(const std::string& url, const std::string& temp, const std::string& model_path,
              std::int64_t expected, const std::string& expected_digest, const ModelSource& source) {
  BodySink sink(temp, expected);
  http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/octet-stream"}, {"Accept-Encoding", "identity"}};
  request.timeout = http::Timeout{30.0, 30.0, std::nullopt};
  // With redirects not followed, a 3xx answer reaches check_response, which rejects it.
  request.follow_redirects = false;
  // The size and the digest refer to the bytes as sent, so nothing may unpack them on the way.
  request.decode_content = false;
  request.ca_file = source.ca_file;
  request.connect_to = source.connect_to;
  request.on_response = [expected](long status, const http::Headers& headers) {
    check_response(status, headers, expected);
  };
  request.on_chunk = [&sink](std::string_view piece) {
    // Pieces of at most 1 MiB each reach the digest and the file.
    while (!piece.empty()) {
      // A piece of 2.5 MiB is taken as 1, 1 and 0.5 MiB.
      const std::size_t n = std::min(piece.size(), kBlock);
      sink.take(piece.substr(0, n));
      piece.remove_prefix(n);
    }
    return true;
  };
  try {
    http::send(request);
  } catch (const http::HttpError& e) {
    // A body cut short ends like a short read: the checks below decide.
    if (e.kind != http::HttpError::Kind::Incomplete) throw;
  }
  // The content is on disk before the rename, so the final name is not given to data that is still
  // waiting to be written.
  sink.finish();
  // A body cut short fails here by its size. The expected digest comes in lower case from
  // ensure_model.
  if (sink.received() != expected || sink.digest() != expected_digest) fail("模型 SHA-256 或大小校验失败");
  if (::rename(temp.c_str(), model_path.c_str()) != 0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    throw OsError(err, os_error_text(err, temp, model_path));
  }
}

std::string os_message(const std::system_error& e) {
  return os_error_text(e.code().value(), os_error_filename(e, ""));
}

}  // namespace

const ModelSource& builtin_model_source() {
  static const ModelSource source = make_builtin_source();
  return source;
}

const ModelSource& model_source() {
  std::lock_guard<std::mutex> lock(g_source_mutex);
  return g_source_override ? *g_source_override : builtin_model_source();
}

#ifdef TVL_TEST_SEAMS
// The earlier override is destroyed, so call this before anything holds a reference that
// model_source returned.
void set_model_source_for_tests(ModelSource source) {
  std::lock_guard<std::mutex> lock(g_source_mutex);
  g_source_override = std::make_unique<ModelSource>(std::move(source));
}

void apply_test_model_source_from_environment() {
  const char* file = std::getenv("TVL_TEST_MODEL_SOURCE");
  if (!file || !*file) return;
  const Json doc = pyjson::loads(fs::read_file(file));
  ModelSource source;
  const ModelEntry& builtin = builtin_model_source().models.at(kDefaultModel);
  for (const auto& [name, row] : doc.at("models").items()) {
    // Starts as a copy of the built-in entry, so the params stay and only the URL, size and digest
    // are replaced. Those three keys are required; ca_file and connect_to may be missing.
    ModelEntry e = builtin;
    e.download_url = row.at("download_url").get<std::string>();
    e.download_size = row.at("download_size").get<std::int64_t>();
    e.download_sha256 = row.at("download_sha256").get<std::string>();
    source.models[name] = e;
  }
  for (const auto& h : doc.at("trusted_hosts")) source.trusted_hosts.insert(h.get<std::string>());
  source.ca_file = doc.value("ca_file", "");
  for (const auto& c : doc.value("connect_to", Json::array())) source.connect_to.push_back(c.get<std::string>());
  set_model_source_for_tests(std::move(source));
}
#endif

const std::string& default_model_dir() {
  // Worked out on the first call and then kept, so later changes to the environment variable have
  // no effect. A blank value counts as unset.
  static const std::string dir = [] {
    const char* env = std::getenv("TVL_MODEL_DIR");
    const std::string value = env ? text::strip(env) : std::string();
    return paths::abspath(value.empty() ? paths::join(runtime::runtime_directory(".cache"), "models") : value);
  }();
  return dir;
}

std::string sha256_file(const std::string& path) {
  try {
    return crypto::sha256_file_hex(path);
  } catch (const std::system_error& e) {
    throw OsError(e.code().value(), os_error_text(e.code().value(), path));
  }
}

// Accepts an https URL whose host is in the set and whose path has the fixed prefix, with no port,
// user information, query or fragment. The host is lowered before the lookup, so the set must hold
// lower-case names.
bool download_url_trusted(const std::string& url, const std::set<std::string>& trusted_hosts) {
  const UrlParts parts = split_url(url);
  if (parts.scheme != "https") return false;
  std::string hostport = parts.netloc;
  const bool has_userinfo = hostport.find('@') != std::string::npos;
  // Cut at the last '@', so "u@x@h" leaves the host "h".
  if (has_userinfo) hostport = hostport.substr(hostport.rfind('@') + 1);
  std::string host = hostport;
  bool has_port = false;
  if (!host.empty() && host[0] == '[') {
    // A bracketed host may contain colons itself, so a port is looked for only after the bracket:
    // "[::1]:80" gives the host "::1" and a port.
    const std::size_t close = host.find(']');
    const std::string rest = close == std::string::npos ? "" : host.substr(close + 1);
    host = close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
    has_port = rest.size() > 1 && rest[0] == ':';
  } else if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
    // "h:443" has a port and is refused even though 443 is the https default; "h:" has none.
    has_port = colon + 1 < host.size();
    host = host.substr(0, colon);
  }
  host = text::ascii_lower(host);
  if (!trusted_hosts.count(host)) return false;
  if (has_port) return false;
  if (has_userinfo) return false;
  if (!parts.query.empty() || !parts.fragment.empty()) return false;
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  return parts.path.rfind("/models/vocal/", 0) == 0;
}

// The entry must be complete even when the file is already there, because the size and digest to
// compare with come from it.
std::string ensure_model(const std::string& model_name, const std::string& model_dir, const ModelSource& source) {
  const std::string model_path = paths::join(model_dir, model_name);
  const auto row = source.models.find(model_name);
  if (row == source.models.end() || !row->second.download_url || !row->second.download_size ||
      !row->second.download_sha256)
    fail("未知模型 " + model_name + "，无法自动下载");
  const std::int64_t expected = *row->second.download_size;
  const std::string expected_digest = text::ascii_lower(*row->second.download_sha256);

  const auto present = fs::stat(model_path);
  // The size is compared first, so a file of the wrong length is replaced without being hashed.
  if (present && present->is_regular && static_cast<std::int64_t>(present->size) == expected) {
    if (sha256_file(model_path) == expected_digest) return model_path;
    runtime::print_line("[VocalSep] 已有模型哈希不匹配，将从可信源重新获取: " + text::one_line(model_path));
  }

  fs::make_dirs(model_dir);
  const std::string& url = *row->second.download_url;
  if (!download_url_trusted(url, source.trusted_hosts)) fail("模型下载地址不在可信范围内");
  runtime::print_line("[VocalSep] 正在从 Tovalo 下载模型(~64MB)...");
  // Made in model_dir itself, so that the rename in download stays within one directory.
  const std::string temp = fs::make_temp_file(model_dir, "." + model_name + ".", ".downloading");
  try {
    download(url, temp, model_path, expected, expected_digest, source);
  } catch (const std::exception& e) {
    fs::remove_file(temp);
    std::string message = e.what();
    // An OsError already carries its finished text; other system errors, such as those from
    // BodySink, get theirs from os_message.
    if (const auto* os = dynamic_cast<const std::system_error*>(&e); os && !dynamic_cast<const OsError*>(&e))
      message = os_message(*os);
    fail("模型下载失败: " + message);
  }
  runtime::print_line("[VocalSep] 模型下载完成: " + text::one_line(model_path));
  return model_path;
}

std::string ensure_model(const std::string& model_name) {
  return ensure_model(model_name, default_model_dir(), model_source());
}

}  // namespace tvl::separation
