// The interpolator stand-in that the run tests rely on: its command-line
// checks and the frames it writes.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/media.hpp"
#include "support/rife_runtime.hpp"
#include "support/test_util.hpp"

using tvl::test::TempDir;

namespace {

// Gives a run its input, output and model paths. dir must stay the first member, because the
// initializers of the others call it.
struct Folders {
  TempDir dir;
  std::string in = dir.file("in"), out = dir.file("out"), model = dir.file("rt/rife-v4.6");
  Folders() {
    tvl::fs::make_dirs(in);
    tvl::fs::make_dirs(out);
    tvl::test::make_rife_runtime(dir.file("rt"));
    // The names have eight digits, as in 00000001.png, which holds for single-digit i. The content
    // is plain text rather than an image, so a copied frame can be recognised by its words.
    for (int i = 1; i <= 3; ++i) std::ofstream(in + "/0000000" + std::to_string(i) + ".png") << "frame " << i;
  }
};

tvl::proc::RunResult standin(const std::vector<std::string>& args) {
  std::vector<std::string> argv{tvl::test::rife_standin_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return tvl::proc::run(argv);
}

}  // namespace

TEST(RifeStandin, RejectsBadCommandLines) {
  Folders f;
  TempDir empty;
  const std::vector<std::string> good{"-i", f.in, "-o", f.out, "-n", "4", "-j", "1:2:2", "-f", "%08d.png", "-m", f.model};
  // Returns the good command line with one option's value replaced. It steps by two because good
  // consists purely of option and value pairs. An option absent from good would leave the line
  // valid, which is why -g and -x are appended separately below.
  auto with = [&](const std::string& option, const std::string& value) {
    std::vector<std::string> args = good;
    for (std::size_t i = 0; i < args.size(); i += 2) {
      if (args[i] == option) args[i + 1] = value;
    }
    return args;
  };
  // Each entry breaks one thing, so a rejection can be traced to a single check.
  std::vector<std::vector<std::string>> bad = {
      with("-i", empty.path()),      with("-o", f.dir.file("missing")), with("-n", "0"),
      with("-n", "x"),               with("-j", "1:2"),                  with("-j", "1:2:x"),
      with("-f", "%s.png"),          with("-f", "%08d%08d.png"),         with("-f", "%08d.jpg"),
      with("-f", "frame%08d.png"),   with("-m", empty.path()),
  };
  std::vector<std::string> gpu = good;
  gpu.insert(gpu.end(), {"-g", "-2"});
  bad.push_back(gpu);
  std::vector<std::string> unknown = good;
  unknown.push_back("-x");
  bad.push_back(unknown);
  bad.push_back(std::vector<std::string>(good.begin(), good.end() - 1));  // -m without its value
  for (const auto& args : bad) {
    const tvl::proc::RunResult r = standin(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.exit_code, 1) << line;
    EXPECT_NE(r.stderr_text.find("Usage: rife-ncnn-vulkan"), std::string::npos) << line;
  }
  // The rejected runs must leave the output folder untouched.
  EXPECT_TRUE(tvl::test::files_in(f.out).empty());
}

TEST(RifeStandin, WritesByteCopiesOfTheLeftNeighbour) {
  Folders f;
  // Options in another order, with a GPU and the low-memory switch.
  const tvl::proc::RunResult r = standin(
      {"-u", "-m", f.model, "-g", "1", "-f", "%04d.png", "-n", "5", "-j", "1:1:1", "-o", f.out, "-i", f.in});
  // Stops here on failure, since the reads below need the output files.
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(tvl::test::files_in(f.out),
            (std::vector<std::string>{"0001.png", "0002.png", "0003.png", "0004.png", "0005.png"}));
  // Source 3, target 5: left neighbours 0, 0, 1, 1, 2.
  const char* expected[] = {"frame 1", "frame 1", "frame 2", "frame 2", "frame 3"};
  // For target i the source index is i * 3 / 5 rounded down: i = 3 gives 9 / 5, so source 1, whose
  // text is "frame 2" because the file names count from 1.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(tvl::fs::read_file(f.out + "/000" + std::to_string(i + 1) + ".png"), expected[i]);
  }
}
