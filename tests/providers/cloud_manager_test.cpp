/*
 * Drives the cloud configuration client against a local stub server and checks what it sends, what
 * it prints and which values it then returns. A test scripts a reply, runs a sync with both output
 * streams captured, and compares the result, the output, the key table and the recorded requests.
 * The fixture first loads a known table, so later failures can be shown to leave it unchanged.
 * Other tests cover lookup order, the base URL and the .env file. They change environment
 * variables and a process-wide build flag, so these must be put back before other tests run.
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cleanup.hpp"
#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "providers/cloud_manager.hpp"
#include "runtime/runtime_paths.hpp"
#include "runtime/tool_paths.hpp"
#include "support/skip.hpp"
#include "support/stdout_capture.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

using tvl::providers::CloudManager;
using tvl::Json;
using tvl::test::StubReply;
using tvl::test::StubServer;

namespace {

using tvl::test::ScopedEnv;

StubReply reply(int status, std::string body, tvl::test::StubHeaders headers = {}) {
  StubReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.content_type = "application/json";
  return r;
}

struct SyncRun {
  bool ok;
  std::string out, err;
};

// The success flag is set from inside the captured call, so the result and both streams belong to
// the same sync.
SyncRun sync(tvl::providers::CloudManager& cm) {
  bool ok = false;
  auto c = tvl::test::capture_output([&] { ok = cm.sync_config(); });
  return {ok, c.out, c.err};
}

// Starts the line for a reply that arrived but was not accepted; the body follows, flattened to
// one line and with the token redacted.
const std::string kFailed = "❌ [CloudManager] Sync failed: ";
// Starts the line when no usable reply was obtained, as with a timeout or a body at status 200
// that is not a JSON object.
const std::string kException = "❌ [CloudManager] Exception during sync: ";

class CloudSync : public ::testing::Test {
 protected:
  // Declared first because members are built in order and the override below needs the server's
  // address. The client comes last, so both overrides are in place when it is constructed.
  StubServer server;
  // The added slash checks that the client trims it: the requests must still arrive at
  // "/auth/config/keys" without a double slash.
  ScopedEnv base{"TVL_CLOUD_BASE_URL", server.base_url() + "/"};
  ScopedEnv version{"TVL_CLIENT_VERSION", std::nullopt};
  tvl::providers::CloudManager cm;

  void SetUp() override {
    cm.set_token("tok-abc");
    // A first table that the failures below must leave alone.
    server.on("GET", "/auth/config/keys",
              reply(200, R"({"success": true, "keys": {"OLD": "v", "DEEPGRAM_KEY": "dg"}})"));
    // Fatal on purpose: without the first table, the checks that a failure preserves it would mean
    // nothing, and a fatal failure here keeps the test body from running.
    ASSERT_TRUE(sync(cm).ok);
    // The sync above made a request of its own, so the log is emptied to let each test count from
    // zero.
    server.clear_requests();
  }
};

}  // namespace

TEST_F(CloudSync, OnlyASuccessfulReplyReplacesTheTable) {
  struct Case {
    StubReply reply;
    bool ok;
    std::string out;  // the whole standard output
  };
  // An unparsable body counts as an exception only at status 200; at 500 the plain text is
  // reported as a failed sync. A true success flag is not enough either: keys given as a list are
  // refused.
  const std::vector<Case> cases = {
      {reply(200, R"({"success": false, "keys": {"NEW": "x"}})"), false,
       kFailed + R"({"success": false, "keys": {"NEW": "x"}})" + "\n"},
      {reply(200, R"({"keys": {"NEW": "x"}})"), false, kFailed + R"({"keys": {"NEW": "x"}})" + "\n"},
      {reply(500, "internal\nerror"), false, kFailed + "internal error\n"},
      {reply(401, R"({"detail": "bad token"})"), false, kFailed + R"({"detail": "bad token"})" + "\n"},
      {reply(204, ""), false, kFailed + "\n"},
      {reply(200, "<html>"), false, kException + "Expecting value: line 1 column 1 (char 0)\n"},
      {reply(200, "[1, 2]"), false, kException + "'list' object has no attribute 'get'\n"},
      {reply(200, R"({"success": true, "keys": ["a"]})"), false,
       kFailed + R"({"success": true, "keys": ["a"]})" + "\n"},
      // The token is never printed, even when the service echoes it.
      {reply(500, "bad token tok-abc"), false, kFailed + "bad token [REDACTED]\n"},
  };
  // All cases run on the same client, so a single one that touched the table would show in the
  // lookup of OLD.
  for (const auto& c : cases) {
    server.on("GET", "/auth/config/keys", c.reply);
    SyncRun r = sync(cm);
    EXPECT_EQ(r.ok, c.ok) << c.reply.body;
    EXPECT_EQ(r.out, c.out) << c.reply.body;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cm.get_config("OLD"), "v") << "table changed by " << c.reply.body;
  }
  EXPECT_EQ(server.request_count(), cases.size());  // one request each, no retry

  // The new table does not contain OLD or DEEPGRAM_KEY, which shows replacement and not merging,
  // and the number 5 keeps its JSON type.
  server.on("GET", "/auth/config/keys",
            reply(200, R"({"success": true, "keys": {"NEW": 5}})"));
  SyncRun r = sync(cm);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tvl::pyjson::dumps(cm.synced_keys()), R"({"NEW": 5})");  // replaced whole
  // A successful reply without keys is accepted and empties the table.
  server.on("GET", "/auth/config/keys", reply(200, R"({"success": true})"));
  EXPECT_TRUE(sync(cm).ok);
  EXPECT_EQ(tvl::pyjson::dumps(cm.synced_keys()), "{}");
}

TEST_F(CloudSync, SendsTheTokenAndTrimmedClientVersion) {
  for (const std::optional<std::string>& v :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("   "),
        std::optional<std::string>("  2.4.1 \t")}) {
    // Takes over from the fixture's unset variable for this pass only.
    ScopedEnv env("TVL_CLIENT_VERSION", v);
    server.clear_requests();
    sync(cm);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/auth/config/keys");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-abc");
    // The names are scanned directly so that a header sent with an empty value is also caught. The
    // comparison ignores case, as HTTP header names do.
    bool has_version = false;
    for (const auto& [name, value] : seen[0].headers) {
      if (::strcasecmp(name.c_str(), "X-TVL-Client-Version") == 0) has_version = true;
    }
    if (v && *v == "  2.4.1 \t") {
      EXPECT_EQ(seen[0].header("X-TVL-Client-Version"), "2.4.1");
    } else {
      EXPECT_FALSE(has_version) << (v ? *v : "unset");
    }
  }
}

TEST_F(CloudSync, RedirectsAreNotFollowedWithTheToken) {
  // Had the redirect been followed, this reply would have made the sync succeed and put EVIL in
  // the table, and the bearer token could have gone to another address.
  server.on("GET", "/elsewhere", reply(200, R"({"success": true, "keys": {"EVIL": "1"}})"));
  server.on("GET", "/auth/config/keys",
            reply(302, "moved", {{"Location", server.url("/elsewhere")}}));
  SyncRun r = sync(cm);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, kFailed + "moved\n");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(cm.get_config("EVIL"), nullptr);
}

TEST_F(CloudSync, NoTokenNoRequest) {
  // An unset token and an empty one must behave the same. The notice goes to standard error, which
  // leaves standard output empty.
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    tvl::providers::CloudManager fresh;
    if (token) fresh.set_token(*token);
    SyncRun r = sync(fresh);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No token provided. Skipping cloud sync.\n");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CloudSync, ASilentServiceTimesOutAfterTenSeconds) {
  StubReply slow = reply(200, R"({"success": true, "keys": {}})");
  // Two seconds past the limit. The reply itself would be a success, so only the timeout can make
  // this sync fail; the test therefore takes about ten seconds.
  slow.delay = std::chrono::milliseconds(12000);
  server.on("GET", "/auth/config/keys", slow);
  SyncRun r = sync(cm);
  EXPECT_FALSE(r.ok);
  // Only the beginning is compared, which leaves the wording of the timeout message open.
  EXPECT_EQ(r.out.rfind(kException, 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
  EXPECT_EQ(cm.get_config("OLD"), "v");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(CloudConfig, LookupFallsBackToTheEnvironmentThenTheDefault) {
  StubServer server;
  ScopedEnv base("TVL_CLOUD_BASE_URL", server.base_url());
  server.on("GET", "/auth/config/keys",
            reply(200, R"({"success": true, "keys": {"T_EMPTY": "", "T_SET": "cloud", "T_ZERO": 0, "T_FALSE": false, "T_NULL": null, "T_LIST": [], "T_OBJ": {}, "T_NUM": 2.5, "T_TRUE": true}})"));
  tvl::providers::CloudManager cm;
  cm.set_token("t");
  ASSERT_TRUE(sync(cm).ok);
  // Unset and empty variables are kept apart: an empty one still counts as found and wins over the
  // default.
  ScopedEnv e1("T_EMPTY", "env"), e2("T_SET", "env"), e3("T_ZERO", "env0"), e4("T_FALSE", std::nullopt),
      e5("T_NULL", ""), e6("T_LIST", std::nullopt), e7("T_ONLY_ENV", ""), e8("T_NOWHERE", std::nullopt);
  struct Case {
    const char* key;
    Json want;
  };
  // Empty, zero, false, null and empty-list values from the cloud count as missing and fall
  // through. T_ZERO therefore gives "env0", T_FALSE has no variable and gives the default, and
  // T_NULL gives the empty variable. T_NUM and T_TRUE keep their JSON types.
  const std::vector<Case> cases = {
      {"T_EMPTY", "env"}, {"T_SET", "cloud"},  {"T_ZERO", "env0"}, {"T_FALSE", "dflt"},
      {"T_NULL", ""},     {"T_LIST", "dflt"},  {"T_ONLY_ENV", ""}, {"T_NOWHERE", "dflt"},
      {"T_NUM", 2.5},     {"T_TRUE", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cm.get_config(c.key, "dflt"), c.want) << c.key;
  EXPECT_EQ(cm.get_config("T_NOWHERE"), nullptr);
  EXPECT_EQ(cm.get_config_string("T_NUM"), "2.5");
  EXPECT_EQ(cm.get_config_string("T_NOWHERE", "d"), "d");
}

TEST(CloudConfig, BaseUrlOverrideOnlyInDevelopmentBuilds) {
  ScopedEnv base("TVL_CLOUD_BASE_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(tvl::providers::CloudManager::base_url(), "http://127.0.0.1:9");
  // The build flag is global to the process, so it is saved and restored before any expectation is
  // checked.
  const bool was = tvl::runtime::is_production();
  tvl::runtime::set_production_build(true);
  std::string prod = tvl::providers::CloudManager::base_url();
  tvl::runtime::set_production_build(was);
  EXPECT_NE(prod, "http://127.0.0.1:9");
  EXPECT_EQ(prod.rfind("https://", 0), 0u);
  EXPECT_NE(prod.back(), '/');
}

TEST(CloudConfig, ConstructionLoadsTheEnvFileBesideTheExecutable) {
  // The session finds its .env the way the start-up does: from the running
  // executable's own folder (not the working directory), upwards.
  const std::string env_file = tvl::paths::executable_dir() + "/.env";
  // The test writes and then deletes this file, so it steps aside instead of destroying one that
  // is already there.
  if (tvl::fs::stat(env_file)) TVL_SKIP_UNAVAILABLE("an .env already exists at " << env_file);
  std::optional<tvl::cleanup::TempFileGuard> env_guard;  // removed on every way out, a throw included
  tvl::fs::write_file_atomic(env_file,
                             "TVL_REVIEW_ENV_NEW=from-file\nTVL_REVIEW_ENV_SET=from-file\n");
  env_guard.emplace(env_file);
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"TVL_REVIEW_ENV_NEW", std::nullopt, "from-file"},
      {"TVL_REVIEW_ENV_SET", "kept", "kept"},  // a variable already set keeps its value
  };
  // The variables must be prepared before the client is constructed, because construction is what
  // reads the file.
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  for (const auto& c : cases) scoped.push_back(std::make_unique<ScopedEnv>(c.name, c.before));
  tvl::providers::CloudManager cm;
  // The file is deleted before the checks, so the values found below must have been loaded during
  // construction and not read on demand.
  env_guard.reset();
  ASSERT_FALSE(tvl::fs::stat(env_file));
  for (const auto& c : cases) {
    const char* v = std::getenv(c.name);
    EXPECT_EQ(v ? std::string(v) : std::string("<unset>"), c.want) << c.name;
    // No sync has run, so the lookup can only answer from the environment.
    EXPECT_EQ(cm.get_config(c.name), c.want) << c.name;
  }
}
