#pragma once
// A small client of the object store's HTTP API (Alibaba Cloud OSS, V1
// signatures) for uploads with temporary STS credentials: single PUT,
// multipart upload (initiate, parts, complete, abort, list parts) with a
// resumable checkpoint record, and object deletion.
//
// Credentials live in memory only: they are never written to the checkpoint
// records, never put into error texts and never logged. Errors carry the
// service's <Code> and <Message> (decoded as UTF-8, kept on one line) and no
// request header. TLS is always verified; `ca_file` only replaces the trusted
// certificates. Redirects are never followed.
//
// A Bucket may be used from several threads at once (each call is one
// request with its own connection).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace tvl::oss {

struct Credentials {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;  // empty: no x-oss-security-token header
};

struct BucketConfig {
  Credentials credentials;
  std::string endpoint_url;  // "https://host[:port]"
  std::string bucket;
  std::string ca_file;       // optional PEM file of trusted CA certificates
  http::Timeout timeout{30.0, 300.0, std::nullopt};
};

// A failed request: HTTP status (0 for a transport failure), the service's
// error code and message.
struct OssError : std::runtime_error {
  long status;
  std::string code;
  std::string message;
  OssError(long status_, std::string code_, std::string message_, const std::string& what)
      : std::runtime_error(what), status(status_), code(std::move(code_)), message(std::move(message_)) {}
};

struct UploadedPart {
  int number = 0;
  std::string etag;  // as the service returned it (with its quotes)
  std::uint64_t size = 0;
};

class Bucket {
 public:
  explicit Bucket(BucketConfig config);

  void put_object(const std::string& key, std::string_view data, const http::Headers& headers = {}) const;
  void delete_object(const std::string& key) const;
  std::string init_multipart_upload(const std::string& key, const http::Headers& headers = {}) const;
  std::string upload_part(const std::string& key, const std::string& upload_id, int part_number,
                          std::string_view data) const;  // returns the part's ETag
  void complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                 const std::vector<UploadedPart>& parts) const;
  void abort_multipart_upload(const std::string& key, const std::string& upload_id) const;
  std::vector<UploadedPart> list_parts(const std::string& key, const std::string& upload_id) const;

  // Path-style for IP-address and localhost endpoints, virtual-hosted otherwise.
  std::string object_url(const std::string& key) const;
  const BucketConfig& config() const { return config_; }

 private:
  http::Response send(const std::string& method, const std::string& key, const std::string& subresource,
                      http::Headers headers, std::optional<std::string> body,
                      const std::string& extra_query = "") const;
  BucketConfig config_;
};

// The V1 Authorization value for a string to sign: "OSS " + id + ":" +
// base64(hmac-sha1(secret, string_to_sign)).
std::string sign_v1(const Credentials& credentials, std::string_view string_to_sign);

// An HTTP date "Sun, 06 Nov 1994 08:49:37 GMT" of a time since the epoch.
std::string http_date(std::int64_t unix_seconds);

struct ResumableOptions {
  std::string checkpoint_dir;              // created 0700; one record per upload, without credentials
  std::uint64_t multipart_threshold = 5 * 1024 * 1024;
  std::uint64_t part_size = 1024 * 1024;
  int threads = 3;
  http::Headers headers;                   // object headers (Content-Type ...)
};

// Uploads a local file: one PUT below the threshold, else a multipart upload
// on `threads` threads that resumes an interrupted upload of the same file
// recorded in the checkpoint folder (its uploaded parts come from ListParts).
// A failed multipart upload is aborted and its record removed. Throws
// OssError, or the file system's error.
// The checkpoint record of one upload of `local_path` to `key`.
std::string checkpoint_record_path(const Bucket& bucket, const std::string& key, const std::string& local_path,
                                   const std::string& checkpoint_dir);

void resumable_upload(const Bucket& bucket, const std::string& key, const std::string& local_path,
                      const ResumableOptions& options);

}  // namespace tvl::oss
