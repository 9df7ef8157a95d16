/*
 * Exercises model provisioning end to end: a small in-process HTTPS server plays the download
 * host, and `ensure_model` fetches from it into a temporary folder. `DownloadHost` builds a
 * `ModelSource` whose size and digest describe its own `body`, so a test breaks one part of the
 * reply or the source and watches the outcome. `provision` turns a run into an error text plus
 * captured output. The tests then compare that text, the folder's files and the server's request
 * count, which is why loops that share one host reset its requests or leave the count at zero.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "separation/vocal_model.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

using tvl::separation::ModelEntry;
using tvl::separation::ModelSource;
using tvl::test::make_reply;
using tvl::test::StubReply;
using tvl::test::StubServer;

namespace {

const std::string kHost = "models.test";
const std::string kPath = "/models/vocal/test-v1.onnx";
const std::string kName = "test.onnx";

// Fills n bytes from the index alone, so every run has the same body and digest. The multiplier is
// odd, so the bytes run through all 256 values before repeating: 7, 138, then 269 & 0xff = 13.
std::string body_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// A local HTTPS stand-in for the download host, trusted through its own
// certificate and reached through a connection override.
struct DownloadHost {
  // The certificate is issued for kHost although the server listens on the loopback address, so
  // the name in the URL still matches during the TLS handshake.
  StubServer server{tvl::test::StubServerOptions{true, {kHost}}};
  tvl::test::TempDir dir{"sep_model_"};
  // 3145745 bytes: large enough to arrive in many reads, and the odd 17 keeps the length off a
  // round block size.
  std::string body = body_of(3 * 1024 * 1024 + 17);
  // Initialised from `dir`, so it must stay declared after it. Only the path is formed here; the
  // folder does not exist until a test or `ensure_model` makes it.
  std::string model_dir = dir.file("models");

  DownloadHost() {
    std::ofstream(dir.file("ca.pem")) << server.certificate_pem();
  }
  // Builds a fresh source on each call, so a test may alter its copy without touching the next
  // one. Size and digest come from `body`, which makes the unaltered source agree with a correct
  // reply. The url parameter lets a test swap the address and keep everything else valid.
  ModelSource source(const std::string& url = "https://" + kHost + kPath) const {
    ModelSource s;
    ModelEntry e;
    e.params = {6144, 1024, 3072, 256, 1.035};
    e.download_url = url;
    e.download_size = static_cast<std::int64_t>(body.size());
    e.download_sha256 = tvl::crypto::sha256_hex(body);
    s.models[kName] = e;
    // The second host lets the list hold more than one entry; the connection override below covers
    // kHost alone.
    s.trusted_hosts = {kHost, "mirror.test"};
    s.ca_file = dir.file("ca.pem");
    s.connect_to = {kHost + ":443:127.0.0.1:" + std::to_string(server.port())};
    return s;
  }
  std::string model_path() const { return model_dir + "/" + kName; }
  std::vector<std::string> model_dir_files() const { return tvl::test::files_in(model_dir); }
};

struct Outcome {
  std::string error;
  std::string out;
};

// The error is caught inside the capture, so output printed before a failure is still collected. A
// run that succeeds has the error text "<no error>", not an empty string.
Outcome provision(const DownloadHost& host, const ModelSource& source) {
  Outcome o;
  o.out = tvl::test::capture_output([&] {
            o.error = tvl::test::error_of([&] { tvl::separation::ensure_model(kName, host.model_dir, source); });
          }).out;
  return o;
}

}  // namespace

TEST(VocalModel, DownloadUrlAllowList) {
  // The accepted rows show that the host compares without regard to case and that a bare "?" or
  // "#" with nothing after it passes. The refused rows each differ from a good address in one
  // respect: scheme, explicit port (even the default 443), user part, query, fragment, folder or
  // host. "models.test.evil" guards against matching the host by prefix.
  const std::set<std::string> hosts = {"models.test", "mirror.test"};
  struct Case {
    std::string url;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"https://models.test/models/vocal/a.onnx", true},
      {"https://MODELS.Test/models/vocal/a.onnx", true},
      {"https://mirror.test/models/vocal/a.onnx", true},
      {"https://models.test/models/vocal/a.onnx?", true},
      {"https://models.test/models/vocal/a.onnx#", true},
      {"http://models.test/models/vocal/a.onnx", false},
      {"https://models.test:443/models/vocal/a.onnx", false},
      {"https://user@models.test/models/vocal/a.onnx", false},
      {"https://user:pw@models.test/models/vocal/a.onnx", false},
      {"https://models.test/models/vocal/a.onnx?v=1", false},
      {"https://models.test/models/vocal/a.onnx#x", false},
      {"https://models.test/models/a.onnx", false},
      {"https://other.test/models/vocal/a.onnx", false},
      {"https://models.test.evil/models/vocal/a.onnx", false},
      {"models.test/models/vocal/a.onnx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tvl::separation::download_url_trusted(c.url, hosts), c.trusted) << c.url;
}

TEST(VocalModel, BuiltInTableAndDirectory) {
  const auto& models = tvl::separation::builtin_model_source().models;
  ASSERT_EQ(models.count("Nalve_Vocal_2.onnx"), 1u);
  const auto& row = models.at("Nalve_Vocal_2.onnx");
  EXPECT_EQ(row.params.n_fft, 6144);
  EXPECT_EQ(row.params.dim_f, 3072);
  EXPECT_EQ(row.params.dim_t, 256);
  EXPECT_EQ(row.params.hop_length, 1024);
  EXPECT_DOUBLE_EQ(row.params.compensate, 1.035);
  // An absent size becomes 0 and fails the comparison instead of throwing. 66759214 bytes is about
  // 63.7 MiB, in line with the "~64MB" in the progress text.
  EXPECT_EQ(row.download_size.value_or(0), 66759214);
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(row.download_url);
  EXPECT_TRUE(row.download_url->ends_with("/models/vocal/Nalve_Vocal_2-v1.onnx"));
  EXPECT_TRUE(tvl::separation::download_url_trusted(*row.download_url,
                                                    tvl::separation::builtin_model_source().trusted_hosts));
}

TEST(VocalModel, PresentVerifiedFileIsUsedWithoutNetwork) {
  DownloadHost host;
  tvl::fs::make_dirs(host.model_dir);
  // The unnamed stream closes at the end of the statement, so the whole body is on disk before
  // `ensure_model` hashes it.
  std::ofstream(host.model_path(), std::ios::binary) << host.body;
  std::string path;
  const auto out = tvl::test::capture_output(
      [&] { path = tvl::separation::ensure_model(kName, host.model_dir, host.source()); });
  EXPECT_EQ(path, host.model_path());
  EXPECT_EQ(out.out, "");
  // No reply was registered for kPath either; a count of zero shows that the matching size and
  // digest alone settled the matter.
  EXPECT_EQ(host.server.request_count(), 0u);
}

TEST(VocalModel, DownloadReplacesMismatchingCopies) {
  struct Case {
    std::string name;
    std::string present;  // "" = no file
    bool mismatch_line;
  };
  DownloadHost host;
  // The mismatch line belongs to a copy whose size is right and whose digest is wrong. The
  // five-byte "short" differs in size already and is replaced without that line.
  const std::vector<Case> cases = {
      {"no file", "", false},
      {"right size, wrong digest", std::string(host.body.size(), 'x'), true},
      {"other size", "short", false},
  };
  for (const auto& c : cases) {
    host.server.on("GET", kPath, make_reply(200, host.body, {}, "application/octet-stream"));
    // Both the request log and the model folder are cleared per case; otherwise the count of 1
    // below would fail on the second round, and the file fetched in the round before would be
    // accepted without a download.
    host.server.clear_requests();
    tvl::fs::remove_all(host.model_dir);
    if (!c.present.empty()) {
      tvl::fs::make_dirs(host.model_dir);
      std::ofstream(host.model_path(), std::ios::binary) << c.present;
    }
    const Outcome o = provision(host, host.source());
    EXPECT_EQ(o.error, "<no error>") << c.name;
    std::string expected;
    if (c.mismatch_line) expected += "[VocalSep] 已有模型哈希不匹配，将从可信源重新获取: " + host.model_path() + "\n";
    // The size in this line is fixed text: it says ~64MB although the body here is about 3 MiB.
    expected += "[VocalSep] 正在从 Tovalo 下载模型(~64MB)...\n[VocalSep] 模型下载完成: " + host.model_path() + "\n";
    EXPECT_EQ(o.out, expected) << c.name;
    EXPECT_EQ(tvl::fs::read_file(host.model_path()), host.body) << c.name;
    // The list holds just the final name, so any working file of the download has been renamed or
    // removed by now.
    EXPECT_EQ(host.model_dir_files(), std::vector<std::string>{kName}) << c.name;
    EXPECT_EQ(tvl::fs::stat(host.model_path())->size, host.body.size());
    ASSERT_EQ(host.server.request_count(), 1u) << c.name;
    const auto request = host.server.requests()[0];
    EXPECT_EQ(request.header("Accept"), "application/octet-stream");
    // Size and digest are taken over the bytes as sent, so a compressed transfer would not match
    // them.
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    // The override changes only where the connection goes; the Host header still carries the name
    // from the URL, without a port.
    EXPECT_EQ(request.header("Host"), kHost);
  }
}

TEST(VocalModel, UnknownModelsAndUntrustedUrlsAreRefusedBeforeAnythingHappens) {
  DownloadHost host;
  struct Case {
    std::string name;
    ModelSource source;
    std::string error;
  };
  // A row without a digest cannot be verified, so it gets the same error as a missing row.
  ModelSource no_digest = host.source();
  no_digest.models[kName].download_sha256.reset();
  ModelSource no_row = host.source();
  no_row.models.clear();
  std::vector<Case> cases = {
      {"no row", no_row, "未知模型 test.onnx，无法自动下载"},
      {"no digest", no_digest, "未知模型 test.onnx，无法自动下载"},
  };
  for (auto& c : cases) {
    const Outcome o = provision(host, c.source);
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_FALSE(tvl::fs::stat(host.model_dir)) << c.name << ": the directory is made only later";
  }
  // Every address here is refused by a different rule, while the row's size and digest stay valid.
  // The empty output shows that the refusal comes before the progress line.
  for (const std::string url : {"http://models.test/models/vocal/test-v1.onnx",
                                "https://models.test:443/models/vocal/test-v1.onnx",
                                "https://u@models.test/models/vocal/test-v1.onnx",
                                "https://models.test/models/vocal/test-v1.onnx?x=1",
                                "https://models.test/other/test-v1.onnx"}) {
    const Outcome o = provision(host, host.source(url));
    EXPECT_EQ(o.error, "模型下载地址不在可信范围内") << url;
    EXPECT_EQ(o.out, "") << url;
    EXPECT_TRUE(host.model_dir_files().empty()) << url;
  }
  // The log is not cleared in this test, so zero covers both loops.
  EXPECT_EQ(host.server.request_count(), 0u);
}

TEST(VocalModel, DownloadFailuresLeaveNothingBehind) {
  DownloadHost host;
  const std::string& body = host.body;
  auto reply = [](int status, std::string b, tvl::test::StubHeaders h = {}) {
    return make_reply(status, std::move(b), std::move(h), "application/octet-stream");
  };
  StubReply no_length;
  // The full, correct body, but with no length announced: the size check reads the header, so this
  // fails before the digest could match.
  no_length.chunks = {body.substr(0, 1000), body.substr(1000)};
  no_length.content_type = "application/octet-stream";
  StubReply short_body = reply(200, body.substr(0, body.size() - 5000));
  // Announces the full size but sends 5000 bytes fewer, which gets past the header check and is
  // caught on the finished data.
  short_body.announced_length = body.size();
  // The body itself is plain and correct; the Content-Encoding header alone makes the response
  // invalid.
  StubReply gzip = reply(200, body, {{"Content-Encoding", "gzip"}});
  StubReply oversize;
  oversize.chunks = {body, "tail"};
  // The header states exactly the listed size, so it passes, yet four more bytes follow. This
  // reaches the running limit on received bytes, not the header comparison.
  oversize.headers = {{"Content-Length", std::to_string(body.size())}};
  oversize.content_type = "application/octet-stream";
  std::string wrong = body;
  // One flipped bit keeps the size right, so only the digest can tell this body from the good one.
  wrong[12345] ^= 1;
  struct Case {
    std::string name;
    StubReply reply;
    std::string error;
  };
  // Each distinct message marks the stage that refused the reply. The 203 row carries the correct
  // body, so a status in the 2xx range is not enough.
  const std::vector<Case> cases = {
      {"no length", no_length, "模型下载失败: 模型下载大小与内置清单不一致"},
      {"other length", reply(200, body + "x"), "模型下载失败: 模型下载大小与内置清单不一致"},
      {"gzip", gzip, "模型下载失败: 模型下载响应无效"},
      {"203", reply(203, body), "模型下载失败: 模型下载响应无效"},
      {"302", reply(302, "", {{"Location", "https://models.test/models/vocal/elsewhere.onnx"}}),
       "模型下载失败: 模型下载拒绝重定向"},
      {"404", reply(404, "missing"), "模型下载失败: HTTP Error 404"},
      {"short body", short_body, "模型下载失败: 模型 SHA-256 或大小校验失败"},
      {"wrong digest", reply(200, wrong), "模型下载失败: 模型 SHA-256 或大小校验失败"},
      {"over size", oversize, "模型下载失败: 模型下载超过内置大小限制"},
  };
  tvl::fs::make_dirs(host.model_dir);
  // Written once, before the loop, so every case also relies on the earlier ones having left it
  // alone. Its eight bytes differ in size from the model, hence no mismatch line in the expected
  // output.
  std::ofstream(host.model_path(), std::ios::binary) << "old copy";
  for (const auto& c : cases) {
    host.server.on("GET", kPath, c.reply);
    host.server.clear_requests();
    const Outcome o = provision(host, host.source());
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.out, "[VocalSep] 正在从 Tovalo 下载模型(~64MB)...\n") << c.name;
    EXPECT_EQ(host.model_dir_files(), std::vector<std::string>{kName}) << c.name << ": no temporary file stays";
    EXPECT_EQ(tvl::fs::read_file(host.model_path()), "old copy") << c.name;
    EXPECT_EQ(host.server.request_count(), 1u) << c.name << ": a redirect target is never contacted";
  }
}

TEST(VocalModel, UntrustedCertificateFailsTheDownload) {
  DownloadHost host;
  host.server.on("GET", kPath, make_reply(200, host.body, {}, "application/octet-stream"));
  ModelSource source = host.source();
  // A second server for the same host name supplies a certificate that the contacted server does
  // not use. Name, address, reply and digest all stay right, leaving the certificate check as the
  // only cause of failure.
  StubServer other{tvl::test::StubServerOptions{true, {kHost}}};
  std::ofstream(host.dir.file("other.pem")) << other.certificate_pem();
  source.ca_file = host.dir.file("other.pem");
  const Outcome o = provision(host, source);
  // Compares the prefix only, since the rest of the text comes from the TLS layer and may vary.
  EXPECT_EQ(o.error.rfind("模型下载失败: ", 0), 0u) << o.error;
  EXPECT_FALSE(tvl::fs::stat(host.model_path()));
  EXPECT_TRUE(host.model_dir_files().empty());
}
