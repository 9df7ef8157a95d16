// The whole offline dub through the executable in local-provider mode:
// recognition, translation into Chinese, batch synthesis and the
// freeze_frame merge with burnt subtitles and music, of a 24 s 720p clip with
// six English lines, against the local service of tools/ answering every
// request after 200 ms. Its unavoidable part is the time the service works
// on the critical path (some request in flight) plus one plain libx264 encode
// of the clip at the merge's settings (preset, CRF 18, threads of the render
// profile in force), taken as the mean of one encode just before and one just
// after each run. Prints the median ratio of several runs (target: at most
// 1.25) and each stage's share.
//
//   dub_chain_bench [runs]   (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "local_service/dub_service.hpp"
#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "render_bench_support.hpp"
#include "support/backend_runner.hpp"

namespace {

using tvl::Json;

constexpr int kSeconds = 24;
constexpr int kConcurrency = 4;
const std::vector<tvl::tools::ScriptSegment> kScript = {
    {1.0, 2.6, "Welcome to our kitchen."},
    {5.0, 7.5, "Today we are going to bake fresh bread."},
    {9.0, 11.8, "First, mix the flour with warm water."},
    {13.0, 15.1, "Let the dough rest for one hour."},
    {17.0, 19.6, "Then bake it until it turns golden."},
    {21.0, 23.9, "Thank you for watching, and enjoy your meal."},
};
const std::vector<std::string> kStages = {"asr", "translate", "generate_batch_tts", "merge"};

struct StageTime {
  double wall = 0;     // the action, start to end
  double service = 0;  // some request of it in flight at the service
};

struct Run {
  std::vector<StageTime> stages;
  double wall() const {
    double sum = 0;
    for (const auto& s : stages) sum += s.wall;
    return sum;
  }
  double service() const {
    double sum = 0;
    for (const auto& s : stages) sum += s.service;
    return sum;
  }
};

std::string envelope(const std::string& stage, const std::string& base_url) {
  const bool tts = stage == "tts";
  Json provider = {{"protocol", tts ? "tvl_tts_v1" : "openai"},
                   {"model", "local-" + stage},
                   {"base_url", tts ? base_url : base_url + "/v1"}};
  if (tts) provider["max_concurrency"] = kConcurrency;
  return Json{{"schema_version", 1}, {"stage", stage}, {"provider", provider}}.dump();
}

class Chain {
 public:
  Chain() : dir_(tvl::fs::make_temp_dir("tvl_dub_chain_bench_")) {
    source_ = dir_ + "/source.mp4";
    tvl::bench::make_source_clip(source_, kSeconds);
    tvl::bench::run_or_abort({tvl::runtime::ffmpeg_exe(), "-nostdin", "-y", "-f", "lavfi", "-i",
                              "sine=frequency=220:sample_rate=44100:duration=" + std::to_string(kSeconds), "-ac", "2",
                              dir_ + "/music.wav"});
    tvl::tools::ServiceOptions options{kScript};
    options.latency = std::chrono::milliseconds(200);
    service_ = std::make_unique<tvl::tools::DubService>(options);
    service_->start();
  }
  ~Chain() {
    service_->stop();
    tvl::fs::remove_all(dir_);
  }

  double plain_encode() {
    return tvl::bench::seconds_of([&] { tvl::bench::plain_encode(source_, dir_ + "/plain.mp4"); });
  }

  // One dub from start to end in a fresh folder (no cache of an earlier run).
  Run run(int n) {
    const std::string work = dir_ + "/run" + std::to_string(n);
    tvl::fs::make_dirs(work);
    Run r;
    const Json cues = stage(r, work, "asr", {"--action", "asr", "--input", source_, "--output", work + "/asr"});
    write(work + "/asr.json", cues);
    const Json translated =
        stage(r, work, "llm", {"--action", "translate", "--ref", work + "/asr.json", "--lang", "Chinese"});
    Json tasks = Json::array(), merge = Json::array();
    for (std::size_t i = 0; i < translated["segments"].size(); ++i) {
      const Json& cue = translated["segments"][i];
      const std::string clip = work + "/dub_" + std::to_string(i) + ".wav";
      tasks.push_back(
          {{"index", i}, {"text", cue["text"]}, {"start", cue["start"]}, {"end", cue["end"]}, {"output_path", clip}});
      merge.push_back({{"start", cue["start"]}, {"end", cue["end"]}, {"path", clip}, {"text", cue["text"]}});
    }
    write(work + "/tasks.json", tasks);
    write(work + "/merge.json", merge);
    const Json dubbed = stage(r, work, "tts",
                              {"--action", "generate_batch_tts", "--ref", work + "/tasks.json", "--input", source_,
                               "--output", work, "--lang", "Chinese"});
    if (dubbed.value("success_count", 0) != static_cast<int>(kScript.size())) fail("synthesis", dubbed);
    const Json merged =
        stage(r, work, "",
              {"--action", "merge", "--strategy", "freeze_frame", "--input", source_, "--ref", work + "/merge.json",
               "--output", work + "/dubbed.mp4", "--subtitle_style", R"({"enabled": true, "fontSize": 64})",
               "--bgm_path", dir_ + "/music.wav", "--bgm_volume", "0.5"});
    if (merged.value("success", false) != true) fail("merge", merged);
    tvl::fs::remove_all(work);
    return r;
  }

 private:
  [[noreturn]] static void fail(const std::string& what, const Json& result) {
    std::fprintf(stderr, "%s failed: %s\n", what.c_str(), tvl::pyjson::dumps(result).c_str());
    std::exit(1);
  }

  static void write(const std::string& path, const Json& value) {
    tvl::fs::write_file_atomic(path, tvl::pyjson::dumps(value));
  }

  // Runs one action (through the service when `envelope_stage` is given) and
  // adds its times to the run; returns its result.
  Json stage(Run& r, const std::string& work, const std::string& envelope_stage, std::vector<std::string> args) {
    tvl::test::BackendRequest req;
    req.args = {"--json"};
    req.args.insert(req.args.end(), args.begin(), args.end());
    if (!envelope_stage.empty()) {
      req.args.push_back("--local_provider_stdin");
      req.stdin_text = envelope(envelope_stage, service_->base_url());
    }
    req.env = {{"TVL_RUNTIME_DIR", work + "/runtime"}, {"TMPDIR", work}};
    req.timeout = std::chrono::minutes(10);
    service_->clear_served();
    tvl::test::BackendResult result;
    const double wall = tvl::bench::seconds_of([&] { result = tvl::test::run_backend(req); });
    if (result.exit_code != 0) fail(args[1], Json(result.err));
    r.stages.push_back({wall, service_->busy_time().count()});
    return tvl::test::envelope_result(result.out);
  }

  std::string dir_;
  std::string source_;
  std::unique_ptr<tvl::tools::DubService> service_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  Chain chain;
  std::vector<double> ratios, plains;
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    // The plain encode just before and just after the chain: a shared
    // machine's load changes within a run.
    const double before = chain.plain_encode();
    Run r = chain.run(i);
    const double plain = (before + chain.plain_encode()) / 2;
    const double ratio = r.wall() / (r.service() + plain);
    std::printf("run %d: chain %.2f s, service on the critical path %.2f s, plain encode %.2f s, ratio %.3f\n", i,
                r.wall(), r.service(), plain, ratio);
    ratios.push_back(ratio);
    plains.push_back(plain);
    all.push_back(std::move(r));
  }
  // The run with the median ratio, stage by stage.
  const double mid = median(ratios);
  const auto pick = std::min_element(ratios.begin(), ratios.end(),
                                     [&](double a, double b) { return std::abs(a - mid) < std::abs(b - mid); });
  const Run& r = all[static_cast<std::size_t>(pick - ratios.begin())];
  std::printf("\nstage                 wall s  service s  share of the chain\n");
  for (std::size_t s = 0; s < kStages.size(); ++s) {
    std::printf("%-20s %7.2f %10.2f %9.1f %%\n", kStages[s].c_str(), r.stages[s].wall, r.stages[s].service,
                100.0 * r.stages[s].wall / r.wall());
  }
  std::printf("plain encode of the clip: %.2f s (median)\n", median(plains));
  std::printf("whole chain / (service on the critical path + plain encode): %.3f (median of %d runs, target <= 1.25)\n",
              mid, runs);
  return 0;
}
