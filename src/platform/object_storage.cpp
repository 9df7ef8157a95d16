/*
 * Signs and sends object storage requests and builds a resumable multipart upload on top of them.
 * The Bucket methods build a subresource string, headers and body, and pass them to Bucket::send,
 * which signs the request, sends it and turns failures into OssError. resumable_upload sends small
 * files in one PUT. For larger ones it finds or starts an upload id, uploads the absent parts from
 * several threads, and completes the upload with the parts in number order. A JSON record on disk
 * ties the upload id to one exact state of the local file, so a later run can continue after the
 * process was cut off.
 */
#include "platform/object_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tvl::oss {
namespace {

using Subresources = std::vector<std::pair<std::string, std::string>>;  // value "" for a bare name

// Decodes in a single pass, so output is not decoded again: "&amp;lt;" becomes "&lt;", not "<". An
// ampersand that starts none of the five listed entities, as in "&#34;", is copied through
// unchanged.
std::string xml_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static const std::pair<std::string_view, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool matched = false;
      for (const auto& [name, c] : entities) {
        if (s.substr(i, name.size()) == name) {
          out += c;
          // The loop's own ++i consumes the last character of the entity, hence the minus one.
          i += name.size() - 1;
          matched = true;
          break;
        }
      }
      if (!matched) out += '&';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Quotes stay as they are, which is valid because the result is placed in element text and not in
// an attribute.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Text of the first <tag>...</tag> inside `xml` from `from`; empty when absent.
std::string xml_value(std::string_view xml, std::string_view tag, std::size_t from = 0) {
  // The match is literal, so an opening tag that carries attributes is not found. An absent
  // element, an unclosed one and an empty one all give the same empty string, and callers treat
  // them alike.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t a = xml.find(open, from);
  if (a == std::string_view::npos) return "";
  const std::size_t b = xml.find(close, a + open.size());
  if (b == std::string_view::npos) return "";
  return xml_unescape(xml.substr(a + open.size(), b - a - open.size()));
}

// Outside text for an error: valid UTF-8 on one line.
std::string clean(std::string_view s) { return text::one_line(text::sanitize_utf8(s)); }

// Builds the exception from the Code and Message elements of the reply. The raw body is quoted,
// cut short, when neither element gave any text, for example when a proxy answers with an HTML
// page.
OssError error_of(const http::Response& response) {
  const std::string code = clean(xml_value(response.body, "Code"));
  const std::string message = clean(xml_value(response.body, "Message"));
  std::string what = "OSS error: status " + std::to_string(response.status);
  if (!code.empty()) what += ", code " + code;
  if (!message.empty()) what += ", message: " + message;
  if (code.empty() && message.empty() && !response.body.empty()) {
    what += ", body: " + text::utf8_slice(clean(response.body), 0, 300);
  }
  return OssError(response.status, code, message, what);
}

bool is_ip_or_localhost(std::string_view host) {
  if (host == "localhost" || (!host.empty() && host.front() == '[')) return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The key with every character but unreserved ones and "/" percent-encoded.
std::string encode_key(const std::string& key) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    // With no further slash, the count computed from npos is huge and substr clamps it to the end,
    // so the last segment is encoded before the loop breaks. Empty segments survive: "a//b" keeps
    // both slashes.
    out += http::url_encode(std::string_view(key).substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

bool has_header(const http::Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return text::iequals_ascii(h.first, name); });
}

// Returns the first match, ignoring case. An absent header gives an empty string, which send
// relies on to leave an empty line in the text it signs.
std::string header_value(const http::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::iequals_ascii(h.first, name)) return h.second;
  }
  return "";
}

}  // namespace

// Produces the complete Authorization value: HMAC-SHA1 of the text keyed with the secret, in
// base64, after the key id. The digest is 20 bytes, so the base64 part is 28 characters long.
std::string sign_v1(const Credentials& credentials, std::string_view string_to_sign) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), credentials.access_key_secret.data(), static_cast<int>(credentials.access_key_secret.size()),
       reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(), digest, &length);
  return "OSS " + credentials.access_key_id + ":" +
         crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Day and month names come from fixed tables because strftime would take them from the process
// locale, while HTTP dates must be in English. The time is broken down in UTC to match the literal
// GMT.
std::string http_date(std::int64_t unix_seconds) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Trailing slashes are dropped so that object_url does not double them and checkpoint_record_path
// gives the same name for both spellings of the endpoint.
Bucket::Bucket(BucketConfig config) : config_(std::move(config)) {
  while (!config_.endpoint_url.empty() && config_.endpoint_url.back() == '/') config_.endpoint_url.pop_back();
}

// An endpoint without a scheme gets https. With bucket b and key k, localhost:9000 leads to the
// path /b/k on localhost:9000, whereas a DNS name gets "b." put in front of the host and the path
// /k.
std::string Bucket::object_url(const std::string& key) const {
  const std::string& url = config_.endpoint_url;
  const std::size_t scheme_end = url.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "https" : url.substr(0, scheme_end);
  const std::string host_port = scheme_end == std::string::npos ? url : url.substr(scheme_end + 3);
  std::string host = host_port;
  if (!host.empty() && host.front() == '[') {
    // A bracketed address contains colons itself, so it is cut after the "]" and not at the first
    // colon.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (is_ip_or_localhost(host)) return scheme + "://" + host_port + "/" + config_.bucket + "/" + encode_key(key);
  return scheme + "://" + config_.bucket + "." + host_port + "/" + encode_key(key);
}

// Each Bucket operation goes through here. The subresource is part of both the signature and the
// URL, while extra_query goes into the URL alone. The key is signed in its raw form but
// percent-encoded in the URL.
http::Response Bucket::send(const std::string& method, const std::string& key, const std::string& subresource,
                            http::Headers headers, std::optional<std::string> body,
                            const std::string& extra_query) const {
  // The type must be settled before signing because its value is part of the signed text. An
  // engaged but empty body also gets the default.
  if (body && !has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/octet-stream");
  // The same string is sent and signed. Formatting the time a second time could cross a second
  // boundary and break the signature.
  const std::string date = http_date(static_cast<std::int64_t>(std::time(nullptr)));
  headers.emplace_back("Date", date);
  // The token has to join the headers before the loop below, which gathers the x-oss- headers for
  // signing.
  if (!config_.credentials.security_token.empty()) {
    headers.emplace_back("x-oss-security-token", config_.credentials.security_token);
  }
  // The map gives the order the signature needs: lower-case names, sorted. If a name occurs twice,
  // the later value replaces the earlier one.
  std::map<std::string, std::string> oss_headers;
  for (const auto& [name, value] : headers) {
    const std::string lower = text::ascii_lower(name);
    if (lower.rfind("x-oss-", 0) == 0) oss_headers[lower] = text::strip(value);
  }
  std::string canonical_headers;
  for (const auto& [name, value] : oss_headers) canonical_headers += name + ":" + value + "\n";
  std::string resource = "/" + config_.bucket + "/" + key;
  if (!subresource.empty()) resource += "?" + subresource;
  const std::string string_to_sign = method + "\n" + header_value(headers, "Content-MD5") + "\n" +
                                     header_value(headers, "Content-Type") + "\n" + date + "\n" +
                                     canonical_headers + resource;
  headers.emplace_back("Authorization", sign_v1(config_.credentials, string_to_sign));

  http::Request request;
  request.method = method;
  request.url = object_url(key);
  if (!subresource.empty()) request.url += "?" + subresource;
  if (!extra_query.empty()) request.url += (subresource.empty() ? "?" : "&") + extra_query;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = config_.timeout;
  request.follow_redirects = false;
  request.ca_file = config_.ca_file;
  try {
    http::Response response = http::send(request);
    // Redirects are not followed, so a 3xx reply counts as an error just like 4xx and 5xx.
    if (response.status >= 300) throw error_of(response);
    return response;
  } catch (const http::HttpError& e) {
    // Status 0 marks a failure for which there is no HTTP status to report.
    throw OssError(0, "RequestError", clean(e.what()), "OSS request failed: " + clean(e.what()));
  }
}

void Bucket::put_object(const std::string& key, std::string_view data, const http::Headers& headers) const {
  send("PUT", key, "", headers, std::string(data));
}

void Bucket::delete_object(const std::string& key) const { send("DELETE", key, "", {}, std::nullopt); }

std::string Bucket::init_multipart_upload(const std::string& key, const http::Headers& headers) const {
  // The empty string is a body that is present, unlike std::nullopt, so send adds a Content-Type
  // and signs it.
  const http::Response r = send("POST", key, "uploads", headers, std::string());
  std::string upload_id = xml_value(r.body, "UploadId");
  if (upload_id.empty()) throw OssError(r.status, "InvalidResponse", "no UploadId", "OSS error: no UploadId in reply");
  return upload_id;
}

std::string Bucket::upload_part(const std::string& key, const std::string& upload_id, int part_number,
                                std::string_view data) const {
  // The names stay in sorted order, partNumber before uploadId, because send signs this string
  // exactly as given.
  const std::string sub = "partNumber=" + std::to_string(part_number) + "&uploadId=" + http::url_encode(upload_id);
  const http::Response r = send("PUT", key, sub, {}, std::string(data));
  return r.header("ETag");
}

// Lists the parts in the order received, so the caller must sort them by number first. The ETags
// are those returned by upload_part or list_parts, escaped for XML.
void Bucket::complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                       const std::vector<UploadedPart>& parts) const {
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    xml += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" + xml_escape(p.etag) +
           "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  send("POST", key, "uploadId=" + http::url_encode(upload_id), {{"Content-Type", "application/xml"}}, xml);
}

void Bucket::abort_multipart_upload(const std::string& key, const std::string& upload_id) const {
  send("DELETE", key, "uploadId=" + http::url_encode(upload_id), {}, std::nullopt);
}

// Collects the parts already stored, page by page. Each further page is requested with the marker
// from the previous reply, passed as extra_query and therefore left out of the signature.
std::vector<UploadedPart> Bucket::list_parts(const std::string& key, const std::string& upload_id) const {
  std::vector<UploadedPart> parts;
  std::string marker;
  while (true) {
    // Sub-resources of the canonical resource are sorted by name.
    const std::string sub = "uploadId=" + http::url_encode(upload_id);
    const std::string extra = marker.empty() ? "" : "part-number-marker=" + http::url_encode(marker);
    const http::Response r = send("GET", key, sub, {}, std::nullopt, extra);
    std::size_t pos = 0;
    while ((pos = r.body.find("<Part>", pos)) != std::string::npos) {
      const std::size_t end = r.body.find("</Part>", pos);
      // A block without a closing tag runs to the end of the body, and pos is then set to the end
      // as well, which stops the scan.
      const std::string block = r.body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      UploadedPart p;
      p.number = std::atoi(xml_value(block, "PartNumber").c_str());
      p.etag = xml_value(block, "ETag");
      p.size = std::strtoull(xml_value(block, "Size").c_str(), nullptr, 10);
      parts.push_back(std::move(p));
      pos = end == std::string::npos ? r.body.size() : end;
    }
    if (xml_value(r.body, "IsTruncated") != "true") break;
    const std::string next = xml_value(r.body, "NextPartNumberMarker");
    // A truncated reply whose marker is empty or unchanged would request the same page forever, so
    // the listing ends with what it has.
    if (next.empty() || next == marker) break;
    marker = next;
  }
  return parts;
}

// ---- resumable upload ----

namespace {

// Owns one descriptor that all workers of upload_parts share. pread takes its offset as an
// argument and leaves the file position alone, so the threads do not disturb each other.
struct FileReader {
  int fd = -1;
  explicit FileReader(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError(errno, os_error_text(errno, path));
  }
  ~FileReader() {
    if (fd >= 0) ::close(fd);
  }
  // Returns exactly size bytes or throws. Short reads are continued and interrupted ones retried;
  // end of file before size bytes means the file became smaller after it was measured.
  std::string read_at(std::uint64_t offset, std::uint64_t size, const std::string& path) const {
    std::string data(size, '\0');
    std::uint64_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, data.data() + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OsError(errno, os_error_text(errno, path));
      }
      if (n == 0) throw OsError(EIO, "file shrank while uploading: " + path);
      done += static_cast<std::uint64_t>(n);
    }
    return data;
  }
};

struct Checkpoint {
  std::string path;
  Json record;
};

// Describes what a saved upload id is valid for. Size and modification time reveal an edited file,
// and part_size belongs here because it decides which bytes a part number stands for.
Json record_for(const Bucket& bucket, const std::string& key, const std::string& abs_path, const fs::Stat& st,
                std::uint64_t part_size) {
  Json r = Json::object();
  r["bucket"] = bucket.config().bucket;
  r["key"] = key;
  r["file"] = abs_path;
  r["size"] = st.size;
  r["mtime_ns"] = st.mtime_ns;
  r["part_size"] = part_size;
  return r;
}

void upload_parts(const Bucket& bucket, const std::string& key, const std::string& upload_id,
                  const std::string& path, std::uint64_t size, std::uint64_t part_size, int threads,
                  std::vector<UploadedPart>& parts, const std::vector<int>& todo) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::exception_ptr first_error;
  FileReader reader(path);
  auto worker = [&] {
    while (!failed.load()) {
      // The atomic increment hands each index to one worker, so no part is sent twice.
      const std::size_t i = next.fetch_add(1);
      if (i >= todo.size()) return;
      const int number = todo[i];
      const std::uint64_t offset = static_cast<std::uint64_t>(number - 1) * part_size;
      // The last part may be shorter: with size 25 and part_size 10, part 3 starts at 20 and has
      // length 5.
      const std::uint64_t length = std::min(part_size, size - offset);
      try {
        // Reading and sending happen before the lock is taken, so the mutex does not serialize the
        // transfers.
        const std::string etag = bucket.upload_part(key, upload_id, number, reader.read_at(offset, length, path));
        std::lock_guard<std::mutex> lock(mutex);
        parts.push_back(UploadedPart{number, etag, length});
      } catch (...) {
        // An exception leaving a thread function would end the process, so it is stored here and
        // rethrown on the calling thread after the joins.
        std::lock_guard<std::mutex> lock(mutex);
        if (!first_error) first_error = std::current_exception();
        failed = true;
        return;
      }
    }
  };
  const int n = std::max(1, std::min<int>(threads, static_cast<int>(todo.size())));
  std::vector<std::thread> pool;
  for (int t = 0; t < n; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace

// The name depends on endpoint, bucket, key and absolute path, so the same upload finds its record
// from any working directory. File size, time and part size are left out; they are compared from
// the record's content instead.
std::string checkpoint_record_path(const Bucket& bucket, const std::string& key, const std::string& local_path,
                                   const std::string& checkpoint_dir) {
  const std::string id = bucket.config().endpoint_url + "|" + bucket.config().bucket + "|" + key + "|" +
                         paths::abspath(local_path);
  return paths::join(checkpoint_dir, crypto::sha256_hex(id).substr(0, 32) + ".json");
}

namespace {

// The upload id of a checkpoint that describes this very upload; empty when
// there is none, it cannot be read, or it describes another file or layout.
std::string checkpointed_upload_id(const std::string& record_path, const Json& wanted) {
  try {
    const Json saved = pyjson::loads(fs::read_file(record_path));
    // The saved record is the wanted one plus upload_id, so removing that field allows a plain
    // comparison of everything else.
    Json same = saved;
    same.erase("upload_id");
    if (saved.contains("upload_id") && saved["upload_id"].is_string() && same == wanted) {
      return saved["upload_id"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return {};
}

// Used while another exception is being handled. A failing abort must not replace the error that
// the caller is about to rethrow.
void abort_quietly(const Bucket& bucket, const std::string& key, const std::string& upload_id) {
  try {
    bucket.abort_multipart_upload(key, upload_id);
  } catch (...) {
  }
}

struct UploadState {
  std::string upload_id;
  std::vector<UploadedPart> parts;  // parts already uploaded whole
};

// Resumes the checkpointed upload (keeping the parts of the right size) or
// starts a new one and checkpoints it.
UploadState resume_or_start(const Bucket& bucket, const std::string& key, const ResumableOptions& options,
                            const std::string& record_path, const Json& wanted, std::uint64_t file_size,
                            std::uint64_t part_size, int total_parts) {
  UploadState state{checkpointed_upload_id(record_path, wanted), {}};
  try {
    if (!state.upload_id.empty()) {
      try {
        for (const UploadedPart& p : bucket.list_parts(key, state.upload_id)) {
          // For a part number of 0 this unsigned value wraps, but the condition below reads it
          // only after the number has passed the range test.
          const std::uint64_t offset = static_cast<std::uint64_t>(p.number - 1) * part_size;
          if (p.number >= 1 && p.number <= total_parts && p.size == std::min(part_size, file_size - offset)) {
            state.parts.push_back(p);
          }
        }
      } catch (const OssError& e) {
        // The server no longer knows this upload, so the stale record is dropped and the code
        // below starts afresh. Other errors go to the outer handler, which aborts the upload.
        if (e.code != "NoSuchUpload") throw;
        state.upload_id.clear();
        state.parts.clear();
        fs::remove_file(record_path);
      }
    }
    if (state.upload_id.empty()) {
      state.upload_id = bucket.init_multipart_upload(key, options.headers);
      Json record = wanted;
      record["upload_id"] = state.upload_id;
      // Written before any part is sent, so an interruption during the transfer leaves an id to
      // resume from. If writing fails, the handler below aborts the upload that was just started.
      fs::write_file_atomic(record_path, pyjson::dumps(record), 0600);
    }
  } catch (...) {
    if (!state.upload_id.empty()) abort_quietly(bucket, key, state.upload_id);
    fs::remove_file(record_path);
    throw;
  }
  return state;
}

}  // namespace

// Uploads a file with a single PUT below the threshold and in parts from the threshold up. An
// error that is thrown discards the upload and its record, so resuming applies to runs that ended
// without reaching the handlers, such as a killed process.
void resumable_upload(const Bucket& bucket, const std::string& key, const std::string& local_path,
                      const ResumableOptions& options) {
  const auto st = fs::stat(local_path);
  if (!st) throw OsError(ENOENT, os_error_text(ENOENT, local_path));
  if (st->size < options.multipart_threshold) {
    bucket.put_object(key, fs::read_file(local_path), options.headers);
    return;
  }
  const std::string abs_path = paths::abspath(local_path);
  // At least 1, since the next line divides by it.
  const std::uint64_t part_size = std::max<std::uint64_t>(options.part_size, 1);
  // Rounds up: size 25 with part_size 10 gives 34 / 10 = 3 parts.
  const auto total_parts = static_cast<int>((st->size + part_size - 1) / part_size);

  // The chmod that follows also covers a directory that already existed with wider permissions.
  fs::make_dirs(options.checkpoint_dir, 0700);
  ::chmod(options.checkpoint_dir.c_str(), 0700);
  const std::string record_path = checkpoint_record_path(bucket, key, local_path, options.checkpoint_dir);
  const Json wanted = record_for(bucket, key, abs_path, *st, part_size);
  UploadState state = resume_or_start(bucket, key, options, record_path, wanted, st->size, part_size, total_parts);
  std::vector<UploadedPart>& parts = state.parts;

  try {
    // Holds the numbers not kept from the earlier run: with 4 parts in total and 1 and 3 kept, it
    // becomes 2 and 4.
    std::vector<int> todo;
    for (int n = 1; n <= total_parts; ++n) {
      if (std::none_of(parts.begin(), parts.end(), [n](const UploadedPart& p) { return p.number == n; })) {
        todo.push_back(n);
      }
    }
    upload_parts(bucket, key, state.upload_id, local_path, st->size, part_size, options.threads, parts, todo);
    // Kept parts come first and new ones follow in completion order, while completing the upload
    // requires ascending part numbers.
    std::sort(parts.begin(), parts.end(), [](const UploadedPart& a, const UploadedPart& b) { return a.number < b.number; });
    bucket.complete_multipart_upload(key, state.upload_id, parts);
  } catch (...) {
    abort_quietly(bucket, key, state.upload_id);
    fs::remove_file(record_path);
    throw;
  }
  // Removed after completion succeeded, because the upload id is used up and could not be resumed.
  fs::remove_file(record_path);
}

}  // namespace tvl::oss
