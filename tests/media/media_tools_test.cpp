// The front door of every ffmpeg / ffprobe launch.
#include "media/tools.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error_text.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"

namespace {

using tvl::media::Tool;

TEST(MediaTools, CommandsStartWithTheFixedExecutables) {
  tvl::test::TempDir dir;
  const std::string ffmpeg = tvl::test::write_fake_tool(dir.path(), "ffmpeg", "printf '%s|' \"$@\"");
  const std::string ffprobe = tvl::test::write_fake_tool(dir.path(), "ffprobe", "printf 'probe:%s|' \"$@\"");
  tvl::test::ToolSwap swap(ffmpeg, ffprobe);
  EXPECT_EQ(tvl::media::tool_command(Tool::Ffmpeg, {"-i", "a b"}), (std::vector<std::string>{ffmpeg, "-i", "a b"}));
  EXPECT_EQ(tvl::media::tool_command(Tool::Ffprobe, {}), (std::vector<std::string>{ffprobe}));
  EXPECT_EQ(tvl::media::run_tool(tvl::media::tool_command(Tool::Ffmpeg, {"-i", "a b"})).stdout_text, "-i|a b|");
  EXPECT_EQ(tvl::media::run_tool(tvl::media::tool_command(Tool::Ffprobe, {"x"})).stdout_text, "probe:x|");
}

// A tool that cannot be started reads the same everywhere: the OS error
// naming the executable, as a Python launcher reports it.
TEST(MediaTools, LaunchFailuresAreOsErrorsNamingTheExecutable) {
  tvl::test::TempDir dir;
  struct Case {
    std::string ffmpeg;
    int err;
  };
  std::ofstream(dir.file("plain")) << "not a program";
  const Case cases[] = {
      {dir.file("missing-ffmpeg"), ENOENT},
      {dir.file("plain"), EACCES},
      {dir.file("plain/ffmpeg"), ENOTDIR},
  };
  for (const Case& c : cases) {
    tvl::test::ToolSwap swap(c.ffmpeg, "ffprobe");
    try {
      tvl::media::run_tool(tvl::media::tool_command(Tool::Ffmpeg, {"-version"}));
      ADD_FAILURE() << "no error for " << c.ffmpeg;
    } catch (const tvl::OsError& e) {
      EXPECT_EQ(e.code().value(), c.err) << c.ffmpeg;
      EXPECT_EQ(std::string(e.what()), tvl::os_error_text(c.err, c.ffmpeg));
    }
  }
}

}  // namespace
