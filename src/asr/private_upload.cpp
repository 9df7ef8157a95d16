/*
 * Uploads one audio file in three steps: ask the cloud service for a descriptor, check it, then
 * send the file to the bucket it names. A failed transfer triggers a delete of the object before
 * the error is passed on. A successful upload made for Deepgram leaves its bucket config in a
 * process-wide registry, which the later cleanup call needs to delete the object.
 */
#include "asr/private_upload.hpp"

#include <cstdlib>
#include <map>
#include <memory>

#include "asr/cloud_service.hpp"
#include "asr/deepgram_request.hpp"
#include "asr/records.hpp"
#include "providers/cloud_manager.hpp"
#include "runtime/log_tee.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/fs.hpp"
#include "platform/object_storage.hpp"
#include "platform/paths.hpp"

namespace tvl::asr {
namespace {

// Keyed by object key. The transparent comparator std::less<> allows lookups with a string_view
// without building a string.
std::map<std::string, oss::BucketConfig, std::less<>>& upload_registry() {
  static std::map<std::string, oss::BucketConfig, std::less<>> registry;
  return registry;
}

// The descriptor value as text, or "" when it is false-like.
std::string descriptor_text(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !pyjson::truthy(*it)) return "";
  return value_text(*it);
}

std::string bare_endpoint(std::string endpoint) {
  if (endpoint.rfind("https://", 0) == 0) endpoint.erase(0, 8);
  if (endpoint.rfind("http://", 0) == 0) endpoint.erase(0, 7);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

// A missing or non-text member becomes "" and is not refused here.
std::string credential(const Json& credentials, const char* key) {
  auto it = credentials.find(key);
  return (it != credentials.end() && it->is_string()) ? it->get<std::string>() : "";
}

// Trusted CA certificates of the storage client: the system's, or the PEM
// file named by SSL_CERT_FILE.
std::string storage_ca_file() {
  const char* file = std::getenv("SSL_CERT_FILE");
  return file ? file : "";
}

Json request_upload(const std::string& base, const std::string& token, const std::string& local_path,
                    std::uint64_t size, std::string_view purpose) {
  http::Request request;
  request.method = "POST";
  request.url = base + "/auth/asr/upload/init";
  request.headers = {bearer_header(token), {"Content-Type", "application/json"}};
  Json body = Json::object();
  body["file_name"] = paths::basename(local_path);
  body["content_type"] = _deepgram_content_type(local_path);
  body["size"] = size;
  body["purpose"] = std::string(purpose);
  body["request_id"] = crypto::uuid4();
  request.set_json(body);
  request.timeout = http::Timeout::both(30.0);
  const http::Response response = http::send(request);
  // The status is checked before the body is decoded, so an HTTP failure is reported as such and
  // not as a JSON error.
  raise_for_status(response, request.url);
  return reply_json(response);
}

// Tries the resumable multipart upload first. Only when the storage error text contains
// "AccessDenied", "ListParts" or "authorizer" does it fall back to a single PUT; other errors go
// to the caller.
void upload_file(const oss::Bucket& bucket, const std::string& key, const std::string& local_path,
                 const http::Headers& headers) {
  oss::ResumableOptions options;
  options.checkpoint_dir = paths::expanduser("~/.oss_resume_private");
  options.multipart_threshold = PRIVATE_UPLOAD_MULTIPART_THRESHOLD;
  options.part_size = PRIVATE_UPLOAD_PART_SIZE;
  options.threads = PRIVATE_UPLOAD_THREADS;
  options.headers = headers;
  try {
    oss::resumable_upload(bucket, key, local_path, options);
  } catch (const oss::OssError& e) {
    const std::string what = e.what();
    if (what.find("AccessDenied") == std::string::npos && what.find("ListParts") == std::string::npos &&
        what.find("authorizer") == std::string::npos) {
      throw;
    }
    runtime::print_line("⚠️ Private OSS multipart upload denied, falling back to single PUT.");
    // Unlike the multipart route, this holds the whole file in memory at once.
    bucket.put_object(key, fs::read_file(local_path), headers);
  }
}

}  // namespace

std::string upload_to_private_asr_oss(const std::string& local_path, const std::string& auth_token,
                                      std::string_view purpose) {
  const std::string base = cloud_base_url();
  const auto st = fs::stat(local_path);
  // Checked before the init request, so a missing file costs no network call; the size found here
  // is also sent in that request.
  if (!st) throw OsError(ENOENT, os_error_text(ENOENT, local_path));
  const Json reply = request_upload(base, auth_token, local_path, st->size, purpose);
  // The object test must come first, because value() throws on a JSON value that is not an object.
  if (!reply.is_object() || !pyjson::truthy(reply.value("success", Json(nullptr)))) {
    throw RuntimeError("Private ASR upload init failed: " + reply_text(reply, 300));
  }
  // False-like credentials become an empty object and so pass the next check, while a non-empty
  // text or list is refused by it. The subscript on the const reply needs an existing key, which
  // the truthy test guarantees.
  const Json credentials = pyjson::truthy(reply.value("credentials", Json(nullptr))) ? reply["credentials"] : Json::object();
  if (!credentials.is_object()) throw RuntimeError("Private ASR upload descriptor is invalid");
  const std::string key = descriptor_text(reply, "object_key");
  const std::string bucket_name = descriptor_text(reply, "bucket");
  const std::string endpoint = bare_endpoint(descriptor_text(reply, "endpoint"));
  // The key must start with "asr/" and contain no "..", so "asr/a.mp3" passes while "tmp/a.mp3"
  // and "asr/../a.mp3" are refused.
  if (key.rfind("asr/", 0) != 0 || key.find("..") != std::string::npos || bucket_name.empty() || endpoint.empty()) {
    throw RuntimeError("Private ASR upload descriptor is invalid");
  }

  oss::BucketConfig config;
  config.credentials = {credential(credentials, "accessKeyId"), credential(credentials, "accessKeySecret"),
                        credential(credentials, "securityToken")};
  config.endpoint_url = "https://" + endpoint;
  config.bucket = bucket_name;
  config.ca_file = storage_ca_file();
  const oss::Bucket bucket(config);
  const http::Headers headers = {{"Content-Type", _deepgram_content_type(local_path)}};
  try {
    upload_file(bucket, key, local_path, headers);
  } catch (...) {
    // An error from the delete is swallowed so that the outer throw still reports the upload
    // error.
    try {
      bucket.delete_object(key);
    } catch (...) {
    }
    throw;
  }
  // Registered only after the upload has succeeded. The whole config is kept because the later
  // delete needs its credentials; for other purposes cleanup finds no entry and does nothing.
  if (purpose == "deepgram") upload_registry()[key] = config;
  return key;
}

void cleanup_private_asr_upload(std::string_view object_key) {
  auto& registry = upload_registry();
  auto it = registry.find(object_key);
  if (it == registry.end()) return;
  const oss::BucketConfig config = std::move(it->second);
  // The entry goes before the delete is tried, so a failed delete is not repeated and a second
  // call for the same key returns at once.
  registry.erase(it);
  try {
    oss::Bucket(config).delete_object(std::string(object_key));
  } catch (...) {
  }
}

bool private_upload_registered(std::string_view object_key) {
  return upload_registry().find(object_key) != upload_registry().end();
}

}  // namespace tvl::asr
