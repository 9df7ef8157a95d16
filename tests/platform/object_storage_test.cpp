/*
 * Tests the object storage client from signature strings up to resumable multipart uploads. The
 * signing and URL tests are pure computations; the others talk to a TLS stub server whose
 * certificate is handed to the client as its CA file. OssStand supplies server, temporary
 * directory and credentials, and Multipart scripts the service side of an upload and counts the
 * calls it gets. An upload goes through initiate, parts and complete, with abort on failure, and
 * keeps a checkpoint record on disk in between. Tests therefore look at three places: the recorded
 * requests, the counters and the checkpoint directory.
 */
#include "platform/object_storage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"
#include "support/media.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl;
using tvl::test::make_reply;
using tvl::test::RecordedRequest;
using tvl::test::StubServer;
using tvl::test::StubServerOptions;
using tvl::test::TempDir;

TEST(OssSigning, V1SignatureAndDate) {
  const oss::Credentials creds{"44549EE6A50D782DC72D", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", ""};
  // The signed text is the method, content MD5, content type and date, one per line, then the
  // x-oss- headers as name:value lines, then the resource. The result holds the key id in clear, a
  // colon and the signature.
  EXPECT_EQ(oss::sign_v1(creds,
                         "PUT\neB5eJF1ptWaXm4bijSPyxw==\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
                         "x-oss-magic:abracadabra\nx-oss-meta-author:foo@example.com\n/examplebucket/nelson"),
            "OSS 44549EE6A50D782DC72D:VCCAMxbiMZOiCjkUqrU2BfiKc+I=");
  EXPECT_EQ(oss::http_date(1132253398), "Thu, 17 Nov 2005 18:49:58 GMT");
  EXPECT_EQ(oss::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(OssUrls, PathStyleForAddressesVirtualHostedOtherwise) {
  struct Case {
    const char* endpoint;
    const char* key;
    const char* url;
  };
  // A host that is an address or localhost gets the bucket as the first path segment, since a
  // bucket name cannot be put in front of an address. The last row only begins like an address and
  // is an ordinary name, so the bucket goes into the host. In keys, slashes stay as separators
  // while a space and a plus are escaped, and a trailing slash on the endpoint does not end up
  // doubled.
  const Case cases[] = {
      {"https://127.0.0.1:8443", "asr/u 1/a+b.m4a", "https://127.0.0.1:8443/bkt/asr/u%201/a%2Bb.m4a"},
      {"https://localhost", "asr/x.wav", "https://localhost/bkt/asr/x.wav"},
      {"https://[::1]:9000/", "asr/x.wav", "https://[::1]:9000/bkt/asr/x.wav"},
      {"https://oss-cn-hangzhou.aliyuncs.com", "asr/x.wav", "https://bkt.oss-cn-hangzhou.aliyuncs.com/asr/x.wav"},
      {"https://10.0.0.1.example.com", "asr/x.wav", "https://bkt.10.0.0.1.example.com/asr/x.wav"},
  };
  for (const auto& c : cases) {
    oss::BucketConfig config;
    config.endpoint_url = c.endpoint;
    config.bucket = "bkt";
    EXPECT_EQ(oss::Bucket(config).object_url(c.key), c.url) << c.endpoint;
  }
}

// An independent reading of the V1 rules, to check what went over the wire.
std::string expected_authorization(const RecordedRequest& r, const oss::Credentials& creds, const std::string& resource) {
  // The map sorts by lower-cased name, the order in which these headers are signed, whatever order
  // they arrived in.
  std::map<std::string, std::string> oss_headers;
  for (const auto& [name, value] : r.headers) {
    const std::string lower = text::ascii_lower(name);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (lower.rfind("x-oss-", 0) == 0) oss_headers[lower] = value;
  }
  std::string canonical;
  for (const auto& [k, v] : oss_headers) canonical += k + ":" + v + "\n";
  // Uses the date the client actually sent, so the check does not depend on the clock. An absent
  // header reads as empty and still leaves its blank line in the signed text. Only the text is
  // rebuilt here; the signature itself comes from sign_v1, which the first test pins to a known
  // result.
  return oss::sign_v1(creds, r.method + "\n" + r.header("Content-MD5") + "\n" + r.header("Content-Type") + "\n" +
                                 r.header("Date") + "\n" + canonical + resource);
}

// Members are initialised in the order they are declared, so dir has to come before ca_file, which
// asks it for a path. The constructor then writes the server's certificate there, before a bucket
// can refer to it.
struct OssStand {
  StubServer server{StubServerOptions{true}};
  TempDir dir{"tvl_oss_"};
  std::string ca_file = dir.file("ca.pem");
  oss::Credentials creds{"STS.id", "secret-value", "token-value"};
  OssStand() { fs::write_file_atomic(ca_file, server.certificate_pem()); }
  // Passing false leaves out the CA file and changes nothing else, so a failure in that case can
  // only come from certificate verification.
  oss::Bucket bucket(bool trusted = true) const {
    oss::BucketConfig config;
    config.credentials = creds;
    config.endpoint_url = "https://127.0.0.1:" + std::to_string(server.port());
    config.bucket = "bkt";
    if (trusted) config.ca_file = ca_file;
    config.timeout = http::Timeout::both(10.0);
    return oss::Bucket(config);
  }
};

TEST(OssRequests, SignedPutWithSecurityTokenOverVerifiedTls) {
  OssStand stand;
  // The endpoint is an address, so the bucket is part of the path the stub has to match.
  stand.server.on("PUT", "/bkt/asr/u1/a.m4a", make_reply(200, ""));
  stand.bucket().put_object("asr/u1/a.m4a", "audio-bytes", {{"Content-Type", "audio/mp4"}});
  auto seen = stand.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "audio-bytes");
  EXPECT_EQ(seen[0].header("Content-Type"), "audio/mp4");
  EXPECT_EQ(seen[0].header("x-oss-security-token"), "token-value");
  EXPECT_EQ(seen[0].header("Authorization"), expected_authorization(seen[0], stand.creds, "/bkt/asr/u1/a.m4a"));
  EXPECT_EQ(seen[0].header("Authorization").rfind("OSS STS.id:", 0), 0u);

  // Without the test CA the peer is not trusted: verification is never off.
  const std::string error = tvl::test::error_of([&] { stand.bucket(false).put_object("asr/u1/a.m4a", "x"); });
  EXPECT_NE(error.find("OSS request failed"), std::string::npos) << error;
  // The count is still one: the second upload ended during the TLS handshake, before a request
  // with its signature and token could go out.
  EXPECT_EQ(stand.server.request_count(), 1u);
}

TEST(OssRequests, ErrorsCarryCodeAndMessageButNoSecrets) {
  OssStand stand;
  // The message contains a line break on purpose. The expected error text has a space there, which
  // keeps it on a single line.
  stand.server.on("DELETE", "/bkt/asr/gone.m4a",
                  make_reply(404,
                             "<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>The specified bucket "
                             "does not exist.\nReally</Message><RequestId>R1</RequestId></Error>",
                             {}, "application/xml"));
  try {
    stand.bucket().delete_object("asr/gone.m4a");
    FAIL();
  } catch (const oss::OssError& e) {
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.code, "NoSuchBucket");
    const std::string what = e.what();
    EXPECT_EQ(what, "OSS error: status 404, code NoSuchBucket, message: The specified bucket does not exist. Really");
    // The secret and the token are both in use for this request, so finding neither in the text
    // shows that the error does not repeat them.
    EXPECT_EQ(what.find("secret-value"), std::string::npos);
    EXPECT_EQ(what.find("token-value"), std::string::npos);
  }
}

// A scripted multipart service for one object.
struct Multipart {
  // Guards the counters and the part set, because parts of one upload may arrive on several
  // connections at once.
  std::mutex mutex;
  std::set<int> parts;
  std::map<std::string, int> calls;  // "initiate", "part", "complete", "abort", "list"
  std::string complete_body;
  // Part numbers start at 1, so zero means that no part fails.
  int fail_part = 0;
  std::string listed;  // ListParts reply body
  // Installs one handler for four methods on the same path and tells the operations apart by
  // method and query. It keeps a pointer to this object, which therefore must stay where it is
  // while requests arrive.
  void install(StubServer& server, const std::string& path) {
    auto handler = [this](const RecordedRequest& r) {
      std::lock_guard<std::mutex> lock(mutex);
      const bool has_upload_id = !r.query_value("uploadId").empty();
      // The initiate request is the POST without an upload id. The search text cannot match
      // uploadId, because the letters after "upload" differ.
      if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
        ++calls["initiate"];
        return make_reply(200, "<InitiateMultipartUploadResult><UploadId>UP1</UploadId></InitiateMultipartUploadResult>",
                          {}, "application/xml");
      }
      // Has to come before the plain PUT branch, which would otherwise count parts as whole-object
      // uploads.
      if (r.method == "PUT" && has_upload_id) {
        ++calls["part"];
        const int n = std::stoi(r.query_value("partNumber"));
        // Returns before the insertion below, so a failed part is counted as a call but not as
        // stored.
        if (n == fail_part) return make_reply(500, "<Error><Code>InternalError</Code><Message>boom</Message></Error>");
        parts.insert(n);
        // A distinct ETag per part lets the tests check that the complete request pairs numbers
        // and tags correctly.
        return make_reply(200, "", {{"ETag", "\"etag-" + std::to_string(n) + "\""}});
      }
      if (r.method == "PUT") {
        ++calls["put"];
        return make_reply(200, "");
      }
      if (r.method == "POST" && has_upload_id) {
        ++calls["complete"];
        complete_body = r.body;
        return make_reply(200, "<CompleteMultipartUploadResult/>");
      }
      if (r.method == "DELETE" && has_upload_id) {
        ++calls["abort"];
        return make_reply(204, "");
      }
      if (r.method == "GET" && has_upload_id) {
        ++calls["list"];
        return make_reply(200, listed, {}, "application/xml");
      }
      return make_reply(400, "unexpected");
    };
    for (const char* m : {"POST", "PUT", "DELETE", "GET"}) server.on(m, path, handler);
  }
};

std::string sized_file(const TempDir& dir, std::size_t bytes) {
  const std::string path = dir.file("big.wav");
  std::string data(bytes, '\0');
  // The pattern repeats every 251 bytes, which does not divide 1 MiB evenly, so neighbouring parts
  // begin at different points in it.
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 131 % 251);
  fs::write_file_atomic(path, data);
  return path;
}

oss::ResumableOptions options_in(const TempDir& dir) {
  oss::ResumableOptions o;
  o.checkpoint_dir = dir.file("resume");
  o.headers = {{"Content-Type", "audio/wav"}};
  return o;
}

TEST(OssResumable, ThresholdDecidesBetweenOnePutAndParts) {
  struct Case {
    std::size_t bytes;
    int parts;
  };
  // The limit is 5 MiB, inclusive for multipart. One byte less goes up in a single PUT, exactly 5
  // MiB makes five parts of 1 MiB, and ten bytes more add a sixth part that holds just those ten.
  for (const Case c : {Case{5 * 1024 * 1024 - 1, 0}, Case{5 * 1024 * 1024, 5}, Case{5 * 1024 * 1024 + 10, 6}}) {
    OssStand stand;
    Multipart mp;
    mp.install(stand.server, "/bkt/asr/big.wav");
    const std::string file = sized_file(stand.dir, c.bytes);
    oss::resumable_upload(stand.bucket(), "asr/big.wav", file, options_in(stand.dir));
    if (c.parts == 0) {
      ASSERT_EQ(stand.server.request_count(), 1u);
      EXPECT_EQ(stand.server.requests()[0].method, "PUT");
      EXPECT_EQ(stand.server.requests()[0].body.size(), c.bytes);
      continue;
    }
    EXPECT_EQ(mp.calls["initiate"], 1);
    EXPECT_EQ(mp.calls["part"], c.parts);
    EXPECT_EQ(mp.calls["complete"], 1);
    EXPECT_EQ(mp.calls["abort"], 0);
    // The parts must be listed in rising order with the tags the server returned, even if they
    // finished in a different order.
    std::string expected = "<CompleteMultipartUpload>";
    for (int n = 1; n <= c.parts; ++n) {
      expected += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"etag-" + std::to_string(n) +
                  "\"</ETag></Part>";
    }
    EXPECT_EQ(mp.complete_body, expected + "</CompleteMultipartUpload>");
    // The object headers go with the initiate request; the parts add up to the file.
    std::size_t total = 0;
    for (const auto& r : stand.server.requests()) {
      if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
        EXPECT_EQ(r.header("Content-Type"), "audio/wav");
      }
      if (r.method == "PUT") total += r.body.size();
      // The signed resource includes the query, so for the initiate request it is the object path
      // followed by ?uploads. For a request without a query it is the path alone.
      EXPECT_EQ(r.header("Authorization"), expected_authorization(r, stand.creds,
                                                                  "/bkt/asr/big.wav" + (r.target.find('?') == std::string::npos
                                                                                            ? std::string()
                                                                                            : r.target.substr(r.target.find('?')))))
          << r.target;
    }
    EXPECT_EQ(total, c.bytes);
    EXPECT_TRUE(tvl::test::files_in(stand.dir.file("resume")).empty());
    struct stat st {};
    ASSERT_EQ(::stat(stand.dir.file("resume").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The upload creates this
    // directory itself here, and only the owner may enter it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(OssResumable, FailedPartAbortsAndDropsTheRecord) {
  OssStand stand;
  Multipart mp;
  // Six parts are due, so the failure comes in the middle of the upload.
  mp.fail_part = 3;
  mp.install(stand.server, "/bkt/asr/big.wav");
  const std::string file = sized_file(stand.dir, 6 * 1024 * 1024);
  const std::string error =
      tvl::test::error_of([&] { oss::resumable_upload(stand.bucket(), "asr/big.wav", file, options_in(stand.dir)); });
  // The caller sees the error of the failed part; the abort that follows does not replace it.
  EXPECT_EQ(error, "OSS error: status 500, code InternalError, message: boom");
  EXPECT_EQ(mp.calls["abort"], 1);
  EXPECT_EQ(mp.calls["complete"], 0);
  EXPECT_TRUE(tvl::test::files_in(stand.dir.file("resume")).empty());
}

TEST(OssResumable, ResumesFromTheRecordWithListParts) {
  // The first round finds the recorded upload still open on the server, while in the second the
  // server no longer knows it.
  for (const bool upload_still_open : {true, false}) {
    OssStand stand;
    Multipart mp;
    mp.install(stand.server, "/bkt/asr/big.wav");
    const std::string file = sized_file(stand.dir, 5 * 1024 * 1024 + 1);
    // The record must describe this very file, so its size and modification time are read from
    // disk, not made up.
    const auto st = fs::stat(file);
    // The record an interrupted process leaves behind.
    Json record = Json::object();
    record["bucket"] = "bkt";
    record["key"] = "asr/big.wav";
    record["file"] = file;
    record["size"] = st->size;
    record["mtime_ns"] = st->mtime_ns;
    record["part_size"] = 1024 * 1024;
    // Differs from UP1, the id the stub gives to a new upload, so the two cannot be confused.
    record["upload_id"] = "UP0";
    const auto options = options_in(stand.dir);
    fs::make_dirs(options.checkpoint_dir, 0700);
    const oss::Bucket bucket = stand.bucket();
    // Asks the library for the record's path, which depends on bucket, key, file and directory, so
    // that the upload looks in the same place.
    fs::write_file_atomic(oss::checkpoint_record_path(bucket, "asr/big.wav", file, options.checkpoint_dir),
                          pyjson::dumps(record));
    // Parts 1 and 2 are listed with 1048576 bytes, the recorded part size, and may be kept. Part 3
    // is listed with 10 bytes and so has to be sent again.
    mp.listed = upload_still_open
                    ? "<ListPartsResult><IsTruncated>false</IsTruncated><Part><PartNumber>1</PartNumber><ETag>\"e1\""
                      "</ETag><Size>1048576</Size></Part><Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag>"
                      "<Size>1048576</Size></Part><Part><PartNumber>3</PartNumber><ETag>\"short\"</ETag>"
                      "<Size>10</Size></Part></ListPartsResult>"
                    : "";
    if (!upload_still_open) {
      // Registered after install, this takes over GET on the path, so asking for the parts now
      // fails with NoSuchUpload.
      stand.server.on("GET", "/bkt/asr/big.wav",
                      make_reply(404, "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>"));
    }
    oss::resumable_upload(bucket, "asr/big.wav", file, options);
    if (upload_still_open) {
      EXPECT_EQ(mp.calls["list"], 1);
      EXPECT_EQ(mp.calls["initiate"], 0);
      EXPECT_EQ(mp.calls["part"], 4);  // 3 (listed with the wrong size) to 6
      EXPECT_EQ(mp.parts, (std::set<int>{3, 4, 5, 6}));
      // Part 1 was not sent in this run, so its tag can only come from the server's listing.
      EXPECT_NE(mp.complete_body.find("<PartNumber>1</PartNumber><ETag>\"e1\"</ETag>"), std::string::npos);
    } else {
      EXPECT_EQ(mp.calls["initiate"], 1);
      // With the old upload gone, nothing can be reused: a new one is started and the whole file
      // is sent, five full parts and one of a single byte.
      EXPECT_EQ(mp.calls["part"], 6);
    }
    EXPECT_EQ(mp.calls["complete"], 1);
    EXPECT_TRUE(tvl::test::files_in(options.checkpoint_dir).empty());
    // The record never holds credentials.
    EXPECT_EQ(pyjson::dumps(record).find("secret"), std::string::npos);
  }
}

TEST(OssResumable, RecordHoldsNoCredentials) {
  OssStand stand;
  Multipart mp;
  mp.fail_part = 6;
  mp.install(stand.server, "/bkt/asr/big.wav");
  const std::string file = sized_file(stand.dir, 6 * 1024 * 1024);
  auto options = options_in(stand.dir);
  options.threads = 1;  // part 6 fails last: the record exists while parts go up
  std::string seen_record;
  // Replaces only the PUT handler; initiate and abort are still answered by mp. With one upload
  // thread the parts come one at a time, so the captured string needs no lock.
  stand.server.on("PUT", "/bkt/asr/big.wav", [&](const RecordedRequest& r) {
    if (seen_record.empty()) {
      // The record must be read from inside the handler, since it is gone once the upload has
      // returned.
      for (const auto& f : tvl::test::files_in(options.checkpoint_dir)) seen_record = fs::read_file(options.checkpoint_dir + "/" + f);
    }
    if (r.query_value("partNumber") == "6") return make_reply(500, "<Error><Code>X</Code></Error>");
    return make_reply(200, "", {{"ETag", "\"e\""}});
  });
  EXPECT_NE(tvl::test::error_of([&] { oss::resumable_upload(stand.bucket(), "asr/big.wav", file, options); }), "<no error>");
  // Without this check an empty string would pass the searches for credentials below and prove
  // nothing.
  ASSERT_FALSE(seen_record.empty());
  // The id comes from the initiate reply, so the record was written after that reply and before
  // the first part arrived.
  EXPECT_NE(seen_record.find("\"upload_id\": \"UP1\""), std::string::npos) << seen_record;
  for (const char* secret : {"secret-value", "token-value", "STS.id"}) EXPECT_EQ(seen_record.find(secret), std::string::npos);
  EXPECT_TRUE(tvl::test::files_in(options.checkpoint_dir).empty());
}

}  // namespace
