#pragma once
// Process entry of the back end: the start-up steps, the two early exits
// (the separation daemon and the self-check), the action and the exit.
#include <string>
#include <vector>

namespace tvl::main {

// Start-up values, each set once during start-up and only read afterwards.
struct StartupValues {
  bool local_provider_stdin_requested = false;  // exact "--local_provider_stdin" among the args
  bool is_prod = false;                         // the build kind
  std::string exec_dir;                         // directory of the running executable
  std::string app_root;                         // the application root
  std::string log_dir;                          // runtime_directory("logs")
  long pid = 0;
  std::string log_file_prod;                    // log_dir/backend.dat
  std::string log_file_dev;                     // log_dir/backend.log
  std::string ffmpeg_bin;                       // app_root/backend/ffmpeg/bin
};
const StartupValues& startup_values();

// The application root for an executable directory:
// production: the parent of exec_dir when its last component is "backend" in
// any letter case, else exec_dir itself;
// development: the parent of the backend directory, which is the directory
// holding the executable (so a development executable placed in
// <root>/backend/ finds its portable ffmpeg at <root>/backend/ffmpeg/bin,
// exactly as the packaged layout does; run from a build tree the root is the
// build directory's parent).
std::string app_root_for(const std::string& exec_dir, bool is_prod);

// The whole process: start-up, early exits or the action, then the exit.
// Never returns: the process ends with _exit() after both tees are flushed.
[[noreturn]] void run_process(int argc, char** argv);

// The normal exit: flushes both tees and ends the process at once.
[[noreturn]] void exit_process(int status);

}  // namespace tvl::main
