// The one batch runner of synthesis over stand-in cue work: leaders first
// and alone, the staggers by position, the two forms of the lines, the
// record of a failed cue written only at collection, records handed back in
// the order of their lines, a leader's error leaving before any pool, and a
// line that cannot be written ending the batch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"
#include "tts/batch_pool.hpp"

using tvl::Json;
namespace tts = tvl::tts;

namespace {

// Cues that answer at once; `failing` positions throw, and so does a leader
// in `throwing_leaders`.
class StandInCues final : public tts::CueWork {
 public:
  std::set<std::size_t> failing;
  std::set<std::size_t> leaders;
  std::mutex m;
  std::vector<std::size_t> started;
  std::atomic<bool> pooled_while_leading{false};
  std::atomic<int> leaders_running{0};

  Json run(std::size_t position) override {
    const bool leader = leaders.count(position) > 0;
    if (leader) ++leaders_running;
    if (!leader && leaders_running.load() > 0) pooled_while_leading = true;
    {
      std::lock_guard<std::mutex> lk(m);
      started.push_back(position);
    }
    if (leader) --leaders_running;
    if (failing.count(position)) throw std::runtime_error("cue " + std::to_string(position) + " broke");
    return Json{{"success", true}, {"index", position}, {"text", "é"}};
  }
  Json failed(std::size_t position, const std::exception_ptr& error) override {
    std::string message;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    }
    return Json{{"success", false}, {"index", position}, {"error", message}};
  }
  void leader_done(std::size_t position, const Json&) override {
    std::lock_guard<std::mutex> lk(m);
    done_leaders.push_back(position);
  }
  std::vector<std::size_t> done_leaders;
};

struct PoolRun {
  std::vector<tts::FinishedCue> finished;
  std::vector<std::string> lines;
  std::vector<double> sleeps;
  std::vector<std::size_t> lines_at_sleep;  // lines already written at each wait
};

PoolRun run_pool(tts::CuePool pool, StandInCues& cues) {
  PoolRun r;
  pool.sleep = [&](double s) {
    r.sleeps.push_back(s);
    r.lines_at_sleep.push_back(tvl::test::split_lines(tvl::test::captured_out_so_far()).size());
  };
  r.lines = tvl::test::split_lines(tvl::test::capture_output([&] { r.finished = tts::run_cue_pool(pool, cues); }).out);
  return r;
}

TEST(TtsBatchPool, LeadersAndStaggersByPosition) {
  struct Case {
    std::size_t total;
    std::vector<std::size_t> leaders;
    double stagger;
    std::vector<double> sleeps;
  };
  const std::vector<Case> cases = {
      {4, {}, 0.3, {0.3, 0.3, 0.3}},  // none after the last position
      {4, {0, 3}, 0.5, {0.5, 0.5}},   // leaders are not submitted; the last submitted cue still waits
      {4, {1}, 0.5, {0.5, 0.5}},
      {3, {}, 0.0, {}},               // the local service: no waits at all
      {1, {}, 0.3, {}},
      {0, {}, 0.3, {}},
  };
  for (const Case& c : cases) {
    StandInCues cues;
    cues.leaders.insert(c.leaders.begin(), c.leaders.end());
    tts::CuePool pool;
    pool.total = c.total;
    pool.workers = 2;
    pool.leaders = c.leaders;
    pool.policy.stagger_seconds = c.stagger;
    const PoolRun r = run_pool(pool, cues);
    EXPECT_EQ(r.sleeps, c.sleeps) << c.total << " cues, stagger " << c.stagger;
    ASSERT_EQ(r.finished.size(), c.total);
    for (std::size_t k = 0; k < c.leaders.size(); ++k) EXPECT_EQ(r.finished[k].position, c.leaders[k]);
    EXPECT_EQ(cues.done_leaders, c.leaders);
    EXPECT_FALSE(cues.pooled_while_leading.load());
    std::set<std::size_t> positions;
    for (const auto& f : r.finished) positions.insert(f.position);
    EXPECT_EQ(positions.size(), c.total);
  }
}

TEST(TtsBatchPool, LinesInTheEnginesForm) {
  // 29 of 100 cues: the cloud's double quotient gives 28, the local whole
  // numbers 29; the cloud escapes non-ASCII text, the local keeps it.
  struct Case {
    tts::BatchEvents events;
    std::string partial;
    std::string percent_29;
  };
  const std::vector<Case> cases = {
      {tts::BatchEvents::Cloud, R"({"success": true, "index": 0, "text": "\u00e9"})", "28"},
      {tts::BatchEvents::Local, "{\"success\": true, \"index\": 0, \"text\": \"é\"}", "29"},
  };
  for (const Case& c : cases) {
    StandInCues cues;
    tts::CuePool pool;
    pool.total = 100;
    pool.workers = 1;  // one worker: the lines come in position order
    pool.policy.stagger_seconds = 0;
    pool.policy.events = c.events;
    const PoolRun r = run_pool(pool, cues);
    ASSERT_EQ(r.lines.size(), 200u);
    EXPECT_EQ(r.lines[0], "[PARTIAL] " + c.partial);
    EXPECT_EQ(r.lines[1], "[PROGRESS] 1");
    EXPECT_EQ(r.lines[57], "[PROGRESS] " + c.percent_29);
    EXPECT_EQ(r.lines[199], "[PROGRESS] 100");
  }
}

TEST(TtsBatchPool, AFailedCueIsWrittenAtCollectionAndRecordsFollowTheLines) {
  StandInCues cues;
  cues.failing = {0};
  tts::CuePool pool;
  pool.total = 4;
  pool.workers = 4;
  pool.policy.stagger_seconds = 0.3;
  const PoolRun r = run_pool(pool, cues);
  ASSERT_EQ(r.sleeps.size(), 3u);
  // Cue 0 fails first, but its lines wait for the collection, after the
  // last submission.
  for (std::size_t k = 0; k < r.sleeps.size(); ++k) {
    const std::vector<std::string> so_far(r.lines.begin(), r.lines.begin() + static_cast<long>(r.lines_at_sleep[k]));
    for (const std::string& line : so_far) EXPECT_EQ(line.find("broke"), std::string::npos) << line;
  }
  ASSERT_EQ(r.lines.size(), 8u);
  ASSERT_EQ(r.finished.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(tvl::pyjson::loads(r.lines[2 * k].substr(10)), r.finished[k].record) << "handed back in written order";
  }
  const auto failed = std::find_if(r.finished.begin(), r.finished.end(), [](const auto& f) { return f.position == 0; });
  ASSERT_NE(failed, r.finished.end());
  EXPECT_EQ(failed->record, (Json{{"success", false}, {"index", 0}, {"error", "cue 0 broke"}}));
}

TEST(TtsBatchPool, ALeadersErrorLeavesBeforeAnyPool) {
  StandInCues cues;
  cues.leaders = {1};
  cues.failing = {1};
  tts::CuePool pool;
  pool.total = 3;
  pool.workers = 2;
  pool.leaders = {1};
  std::string error;
  tvl::test::capture_output([&] {
    try {
      tts::run_cue_pool(pool, cues);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(error, "cue 1 broke");
  EXPECT_EQ(cues.started, (std::vector<std::size_t>{1}));
}

TEST(TtsBatchPool, ALineThatCannotBeWrittenEndsTheBatch) {
  // Standard output is a pipe whose reader is gone: the first cue's lines
  // fail, no further cue starts and the error leaves once the pool ended.
  for (const tts::BatchEvents events : {tts::BatchEvents::Cloud, tts::BatchEvents::Local}) {
    StandInCues cues;
    tts::CuePool pool;
    pool.total = 5;
    pool.workers = 1;
    pool.policy.events = events;
    std::vector<double> sleeps;
    pool.sleep = [&](double s) { sleeps.push_back(s); };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    std::string error;
    try {
      tts::run_cue_pool(pool, cues);
    } catch (const std::exception& e) {
      error = e.what();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::signal(SIGPIPE, old_handler);
    EXPECT_NE(error, "");
    EXPECT_EQ(cues.started, (std::vector<std::size_t>{0}));
    EXPECT_LE(sleeps.size(), 4u);
  }
}

}  // namespace
