#include "support/rife_runtime.hpp"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "support/fake_tool.hpp"
#include "support/test_paths.hpp"

namespace tvl::test {

std::string rife_standin_path() { return tvl::test::binary_dir() + "/tools/rife-ncnn-vulkan"; }

std::vector<std::string> rife_runtime_files() {
  return {"rife-ncnn-vulkan", "rife-v4.6/flownet.param", "rife-v4.6/flownet.bin"};
}

void make_rife_runtime(const std::string& runtime_dir) {
  fs::make_dirs(runtime_dir + "/rife-v4.6");
  const std::string exe = runtime_dir + "/rife-ncnn-vulkan";
  {
    // The inner block closes the stream before chmod, so the file is complete by then; Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream out(exe, std::ios::binary | std::ios::trunc);
    out << fs::read_file(rife_standin_path());
  }
  ::chmod(exe.c_str(), 0755);
  std::ofstream(runtime_dir + "/rife-v4.6/flownet.param", std::ios::binary) << "7767517\n3 3\nInput in0 0 1 in0\n";
  std::ofstream(runtime_dir + "/rife-v4.6/flownet.bin", std::ios::binary) << std::string(4096, '\x5a');
}

std::string rife_manifest_for(const std::string& runtime_dir, const std::vector<std::string>& files,
                              const std::string& platform) {
  Json list = Json::array();
  for (const std::string& relative : files) {
    const std::string path = runtime_dir + "/" + relative;
    list.push_back(Json{{"path", relative},
                        {"size", fs::stat(path)->size},
                        {"sha256", crypto::sha256_file_hex(path)}});
  }
  return pyjson::dumps(Json{{"platform", platform}, {"files", list}});
}

void make_lavfi_video(const std::string& path, const std::string& source, const std::vector<std::string>& options) {
  // -nostdin keeps ffmpeg off the test's own input, and -y replaces an earlier file. The caller's
  // options land between the source and the path, so ffmpeg applies them to the output.
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                "-f", "lavfi", "-i", source};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  proc::RunOptions run_options;
  run_options.stdout_mode = proc::Output::Discard;
  run_options.stderr_tail_lines = 12;
  const proc::RunResult r = proc::run(argv, run_options);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.stderr_text);
}

std::string write_raw_ffmpeg(const std::string& dir) {
  // `prev` trails `a` by one argument, so with several -i options the last value wins. `exec`
  // replaces the shell with sleep, so a signal to that process reaches the sleep itself, and the
  // exit code is then sleep's: a .code file has no effect beside a .sleep file.
  return write_fake_tool(dir, "ffmpeg",
                                    "in=''; prev=''\n"
                                    "for a in \"$@\"; do [ \"$prev\" = \"-i\" ] && in=\"$a\"; prev=\"$a\"; done\n"
                                    "cat \"$in\"\n"
                                    "[ -f \"$in.err\" ] && cat \"$in.err\" >&2\n"
                                    "[ -f \"$in.sleep\" ] && exec sleep \"$(cat \"$in.sleep\")\"\n"
                                    "[ -f \"$in.code\" ] && exit \"$(cat \"$in.code\")\"\n"
                                    "exit 0");
}

}  // namespace tvl::test
