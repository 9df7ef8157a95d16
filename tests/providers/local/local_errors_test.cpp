/*
 * Exercises the error type used by local providers, the clean-up of the detail text it carries,
 * and the conversion of a failure into a JSON result. Text goes through plain_user_detail, which
 * strips escapes and controls and then replaces secrets, before it is stored as user_detail and
 * written out by to_result. local_error_result sits at the end of that path: it passes a provider
 * error through and swaps anything else for one fixed result. The echo check stands beside this
 * path and looks at the raw text instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/pyjson.hpp"
#include "providers/local/errors.hpp"

using tvl::providers::local::DetailValue;
using tvl::Json;
using tvl::providers::local::LocalErrorInfo;
using tvl::providers::local::LocalProviderError;
using tvl::providers::local::RawBytes;

namespace {
// Comparing the dumped text instead of the parsed object also pins the key order and the spacing
// after commas and colons.
std::string dump(const Json& j) { return tvl::pyjson::dumps(j); }
}  // namespace

TEST(LocalProviderError, CodeAndMessageFallbacks) {
  struct Case {
    std::string code, message, want_code, want_error;
  };
  // An accepted code starts with upper-case LOCAL_, and the bare prefix is enough. TIMEOUT_LOCAL_
  // has it in the wrong place, so it becomes LOCAL_RESPONSE_INVALID. The message falls back on its
  // own: the last row keeps its code and gets the default text.
  const std::vector<Case> cases = {
      {"LOCAL_TIMEOUT", "超时", "LOCAL_TIMEOUT", "超时"},
      {"local_timeout", "x", "LOCAL_RESPONSE_INVALID", "x"},
      {"", "x", "LOCAL_RESPONSE_INVALID", "x"},
      {"TIMEOUT_LOCAL_", "x", "LOCAL_RESPONSE_INVALID", "x"},
      {"LOCAL_", "", "LOCAL_", "本地服务调用失败"},
  };
  for (const auto& c : cases) {
    tvl::providers::local::LocalProviderError e(c.code, c.message);
    Json r = e.to_result();
    EXPECT_EQ(r["code"], c.want_code) << c.code;
    EXPECT_EQ(r["error_code"], c.want_code) << c.code;
    EXPECT_EQ(r["error"], c.want_error) << c.code;
    // In the last row this is an empty string, although the result shows the default text.
    EXPECT_STREQ(e.what(), c.message.c_str());  // the base text is the message as given
  }
}

TEST(LocalProviderError, ResultKeysInOrderAndOptionalOnes) {
  EXPECT_EQ(dump(tvl::providers::local::LocalProviderError("LOCAL_BUSY", "忙").to_result()),
            R"({"success": false, "code": "LOCAL_BUSY", "error_code": "LOCAL_BUSY", "error": "忙"})");
  // The braces hold detail, secrets and status in that order. A status of 0 is still written, so
  // it is the presence of a value that counts, not whether it is zero.
  EXPECT_EQ(dump(tvl::providers::local::LocalProviderError("LOCAL_BUSY", "m", {"  detail\t", {}, 0}).to_result()),
            R"({"success": false, "code": "LOCAL_BUSY", "error_code": "LOCAL_BUSY", "error": "m", "user_detail": "detail", "http_status": 0})");
  // No detail, none, or only blanks and controls: no user_detail key.
  for (const tvl::providers::local::DetailValue& d : {tvl::providers::local::DetailValue(), tvl::providers::local::DetailValue(std::nullopt), tvl::providers::local::DetailValue(Json(nullptr)),
                               tvl::providers::local::DetailValue(" \x01\x07\x1b \n\t")}) {
    Json r = tvl::providers::local::LocalProviderError("LOCAL_BUSY", "m", {.user_detail = d}).to_result();
    EXPECT_FALSE(r.contains("user_detail")) << dump(r);
    EXPECT_FALSE(r.contains("http_status"));
  }
}

TEST(LocalProviderError, MessageAndDetailAreCutInCodePoints) {
  std::string msg;
  // This character takes three bytes in UTF-8, so 501 of them are 1503 bytes and the cut keeps
  // 1500. A cut at 500 bytes would land inside a character, as 500 is not a multiple of 3.
  for (int i = 0; i < 501; ++i) msg += "错";
  tvl::providers::local::LocalProviderError e("LOCAL_BUSY", msg, {.user_detail = std::string(5000, 'a')});
  EXPECT_EQ(e.message, msg.substr(0, 500 * 3));
  EXPECT_EQ(e.user_detail, std::string(4000, 'a'));
  std::string detail;
  // Two bytes each: 8002 bytes go in and 8000 stay. The bound belongs to plain_user_detail itself,
  // not just to the constructor.
  for (int i = 0; i < 4001; ++i) detail += "é";
  EXPECT_EQ(tvl::providers::local::plain_user_detail(detail), detail.substr(0, 4000 * 2));
}

TEST(PlainUserDetail, EscapesControlsAndStrip) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split because a hex escape takes in as many hex digits as follow it, so \x1b
  // right before "ab" would be read as one number. The embedded NUL needs the explicit length 5.
  // Line breaks and tabs inside the text survive, and stripping at the ends includes the wide
  // space U+3000.
  const std::vector<Case> cases = {
      {"\x1b[1;31mred\x1b[0m word", "red word"},
      {"\x1b[38;5;196mx\x1b[K", "x"},
      {"ab\x1b[ ~cd", "abcd"},                 // intermediates, then a final character
      {"tail \x1b[12", "tail 12"},             // incomplete: only ESC and "[" go
      {"a\x1b" "Mb", "ab"},                    // ESC + one of @.._
      {"a\x1b" "ab", "aab"},                   // lone ESC: removed as a control
      {std::string("a\0b\x07" "c", 5), "abc"},
      {"\n\tline1\r\n\tline2\n", "line1\r\n\tline2"},
      {"del\x7f \xc2\x85kept", "del\x7f \xc2\x85kept"},
      {"\xe3\x80\x80 wide space \xe3\x80\x80", "wide space"},
  };
  for (const auto& c : cases) EXPECT_EQ(tvl::providers::local::plain_user_detail(c.in), c.want) << c.in;
}

TEST(PlainUserDetail, RedactsEverySecretAfterSanitising) {
  // An empty secret occurs at every position of a text, so it has to be skipped or the detail
  // would fill up with markers.
  std::vector<std::string> secrets = {"sk-123", "", "hdr"};
  EXPECT_EQ(tvl::providers::local::plain_user_detail("key sk-123 and sk-123; hdr!", secrets),
            "key [REDACTED] and [REDACTED]; [REDACTED]!");
  // A secret split by an escape sequence or a control is joined, then redacted.
  EXPECT_EQ(tvl::providers::local::plain_user_detail("sk-\x1b[0m123 / sk\x01-123", secrets), "[REDACTED] / [REDACTED]");
  // Another letter case is not the secret.
  EXPECT_EQ(tvl::providers::local::plain_user_detail("SK-123", secrets), "SK-123");
  // Secrets are applied in order, each on the previous result.
  EXPECT_EQ(tvl::providers::local::plain_user_detail("abc", {"abc", "[REDACTED]"}), "[REDACTED]");
}

TEST(PlainUserDetail, ValueKinds) {
  Json obj = Json::object();
  obj["错误"] = "模型不存在";
  obj["n"] = 1.5;
  EXPECT_EQ(tvl::providers::local::plain_user_detail(obj), R"({"错误": "模型不存在", "n": 1.5})");
  EXPECT_EQ(tvl::providers::local::plain_user_detail(Json::array({1, "a"})), R"([1, "a"])");
  // The two invalid bytes each turn into their own U+FFFD, spelled ef bf bd here.
  EXPECT_EQ(tvl::providers::local::plain_user_detail(tvl::providers::local::RawBytes{"ok \xff\xfe end"}), "ok \xef\xbf\xbd\xef\xbf\xbd end");
  // Scalars take Python's spelling: True with a capital, and 2.0 with its fraction kept.
  EXPECT_EQ(tvl::providers::local::plain_user_detail(Json(true)), "True");
  EXPECT_EQ(tvl::providers::local::plain_user_detail(Json(2.0)), "2.0");
  EXPECT_EQ(tvl::providers::local::plain_user_detail(Json(7)), "7");
}

TEST(SecretEcho, DetectsRawSecretsOnly) {
  EXPECT_TRUE(tvl::providers::local::configured_secret_in("reply x here", {"x"}));  // one character is a secret
  EXPECT_FALSE(tvl::providers::local::configured_secret_in("reply", {""}));
  EXPECT_FALSE(tvl::providers::local::configured_secret_in("reply", {}));
  EXPECT_FALSE(tvl::providers::local::configured_secret_in("REPLY", {"reply"}));
  // Split by an escape: the raw text does not hold it.
  EXPECT_FALSE(tvl::providers::local::configured_secret_in("sk-\x1b[0m123", {"sk-123"}));
  EXPECT_NO_THROW(tvl::providers::local::reject_configured_secret_echo("sk-\x1b[0m123", {"sk-123"}));

  try {
    // The thrown error carries the reply as its detail, cleaned on the way: the secret is replaced
    // and the bold escape is gone.
    tvl::providers::local::reject_configured_secret_echo("the key is sk-123, \x1b[1mok", {"", "sk-123"});
    FAIL() << "no throw";
  } catch (const tvl::providers::local::LocalProviderError& e) {
    EXPECT_EQ(dump(e.to_result()),
              R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", "error": "本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。", "user_detail": "the key is [REDACTED], ok"})");
  }
}

TEST(LocalErrorResult, AnyOtherErrorGivesTheFixedResult) {
  const std::string fixed =
      R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", "error": "本地服务返回了客户端无法处理的结果。"})";
  // Foreign exception text is dropped, because it has not been through redaction.
  EXPECT_EQ(dump(tvl::providers::local::local_error_result(std::runtime_error("secret sk-1 leaked"))), fixed);
  EXPECT_EQ(dump(tvl::providers::local::local_error_result(tvl::ValueError(""))), fixed);
  // An int is not a std::exception, so a handler for that base alone would miss it. A null
  // exception_ptr must not be rethrown at all.
  EXPECT_EQ(dump(tvl::providers::local::local_error_result(std::make_exception_ptr(42))), fixed);
  EXPECT_EQ(dump(tvl::providers::local::local_error_result(std::exception_ptr())), fixed);

  tvl::providers::local::LocalProviderError e("LOCAL_AUTH_FAILED", "认证失败", {"bad key sk-1", {"sk-1"}, 401});
  EXPECT_EQ(dump(tvl::providers::local::local_error_result(e)),
            R"({"success": false, "code": "LOCAL_AUTH_FAILED", "error_code": "LOCAL_AUTH_FAILED", "error": "认证失败", "user_detail": "bad key [REDACTED]", "http_status": 401})");
  EXPECT_EQ(tvl::providers::local::local_error_result(std::make_exception_ptr(e)), e.to_result());
  // A derived kind is still a provider error.
  struct Derived : tvl::providers::local::LocalProviderError {
    using tvl::providers::local::LocalProviderError::LocalProviderError;
  };
  EXPECT_EQ(tvl::providers::local::local_error_result(Derived("LOCAL_BUSY", "忙"))["code"], "LOCAL_BUSY");
}

TEST(LocalErrorResult, ConcurrentCallsAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread writes
    // its own element of out, which already has its full size, so no lock is needed.
    threads.emplace_back([&, t] {
      std::string last;
      for (int i = 0; i < 200; ++i) {
        tvl::providers::local::LocalProviderError e("LOCAL_TIMEOUT", "超时", {"\x1b[31mtoken-abc\x1b[0m", {"token-abc"}, 504});
        last = dump(tvl::providers::local::local_error_result(e));
      }
      out[t] = last;
    });
  }
  // Joining first makes the writes to out visible to the checks below.
  for (auto& th : threads) th.join();
  for (const auto& s : out) {
    EXPECT_EQ(s, R"({"success": false, "code": "LOCAL_TIMEOUT", "error_code": "LOCAL_TIMEOUT", "error": "超时", "user_detail": "[REDACTED]", "http_status": 504})");
  }
}
