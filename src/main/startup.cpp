// Process entry of the back end.
#include "main/startup.hpp"

#include "media/render_constants.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "main/check_requirements.hpp"
#include "main/dispatch.hpp"
#include "main/local_actions.hpp"
#include "main/options.hpp"
#include "platform/cleanup.hpp"
#include "platform/dotenv.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "runtime/runtime_paths.hpp"
#include "runtime/tool_paths.hpp"
#include "separation/vocal_daemon.hpp"
#include "separation/vocal_model.hpp"

namespace tvl::main {
namespace {

StartupValues g_values;

const char* py_bool(bool v) { return v ? "True" : "False"; }

// The resident separation daemon on standard input; the model directory is
// fixed as the separation module loads.
void run_vocal_daemon() {
  separation::default_model_dir();
  separation::run_vocal_daemon(
      std::cin,
      [](const separation::SeparationConfig& config, const std::string& input) {
        return separation::make_vocal_separator(config)->separate(input);
      },
      [](const std::exception& e) {
        runtime::print_err_line("Traceback (most recent call last):");
        runtime::print_err_line(error_trace(e));
      });
}

// The stack trace of an escaping error, on standard error (through the tee
// once it exists) and the exit with status 1.
[[noreturn]] void die(const std::exception* e) {
  try {
    runtime::print_err_line("Traceback (most recent call last):");
    runtime::print_err_line(e ? error_trace(*e) : std::string("unknown error"));
  } catch (...) {
  }
  exit_process(1);
}

// When the portable folder is found but PATH is unset, the folder goes in
// front of the search list that execvp uses for an unset PATH, instead of an
// empty entry (which would mean the working directory).
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// Local-provider mode: the exact word anywhere among the arguments, noted
// before the command line is parsed.
void note_local_provider_mode(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--local_provider_stdin") g_values.local_provider_stdin_requested = true;
  runtime::set_local_provider_mode(g_values.local_provider_stdin_requested);
}

// .env beside the executable or in its parent folder (the application root;
// the search climbs no higher); variables already set keep their values.
// Only a regular file owned by this user (or root) is read; any other entry
// of that name is passed over with a warning. One that is there but cannot be
// read as UTF-8 text ends the start-up like any other failure.
void load_env_file() {
  std::vector<std::string> passed_over;
  if (auto env_file = dotenv::find_upwards(g_values.exec_dir, paths::dirname(g_values.exec_dir), &passed_over)) {
    if (!dotenv::load_file(*env_file))
      throw RuntimeError("Cannot load the environment file '" + *env_file + "'");
  }
  for (const std::string& skipped : passed_over) {
    runtime::write_stderr("Warning: ignoring " + text::py_repr(skipped) + ": not a regular file owned by this user.\n");
  }
}

// The build kind, the application root, the logs folder and the log files.
// Standard streams carry UTF-8 bytes unchanged, so there is nothing to switch.
// The logs folder is made in every mode (the logs hold results, cue texts and
// paths); one that cannot be made costs what an unwritable log file costs:
// the tees warn once and go on without the file.
void settle_runtime_places() {
  g_values.is_prod = runtime::is_production();
  g_values.app_root = app_root_for(g_values.exec_dir, g_values.is_prod);
  runtime::set_backend_dir(g_values.exec_dir);
  g_values.log_dir = runtime::runtime_directory("logs");
  try {
    fs::make_dirs(g_values.log_dir, 0700);
  } catch (const std::system_error&) {
  }
  g_values.pid = static_cast<long>(::getpid());
  g_values.log_file_prod = paths::join(g_values.log_dir, "backend.dat");
  g_values.log_file_dev = paths::join(g_values.log_dir, "backend.log");
  g_values.ffmpeg_bin = paths::join(paths::join(paths::join(g_values.app_root, "backend"), "ffmpeg"), "bin");
}

// The start banner (straight to the real standard output), the tees on
// standard output and then standard error, and the session line.
void start_logging() {
  if (!g_values.local_provider_stdin_requested) {
    runtime::write_stdout(std::string("DEBUG: Tovalin Starting. IS_PROD=") + py_bool(g_values.is_prod) +
                 ", APP_ROOT=" + text::one_line(g_values.app_root) + "\n");
  }
  runtime::install_tees(g_values.is_prod, g_values.log_file_prod, g_values.log_file_dev,
               g_values.local_provider_stdin_requested);
  runtime::print_line("[LOG_SESSION_START] pid=" + std::to_string(g_values.pid) + " prod=" + py_bool(g_values.is_prod) +
             " app_root=" + text::one_line(g_values.app_root));
}

// The portable ffmpeg folder goes first on the search path when it is there.
void use_portable_ffmpeg() {
  if (paths::exists(paths::join(g_values.ffmpeg_bin, "ffmpeg"))) {
    const char* path = std::getenv("PATH");
    std::string value = g_values.ffmpeg_bin + ":" + (path ? path : kDefaultSearchPath);
    ::setenv("PATH", value.c_str(), 1);
    runtime::debug_log("Using portable FFmpeg: " + text::one_line(g_values.ffmpeg_bin));
  } else {
    runtime::debug_log("Warning: Portable FFmpeg not found at " + text::one_line(g_values.ffmpeg_bin) +
              ". Relying on system PATH.");
  }
}

// The two whole command lines that are no action: the resident separation
// daemon and the self-check. Either ends the process.
void run_early_exits(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "--action" && args[1] == "vocal_daemon") {
    run_vocal_daemon();
    exit_process(0);
  }
  if (args.size() == 1 && args[0] == "--self-check") {
    int status = check_environment();
    exit_process(status);
  }
}

void startup_and_run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (argc > 0) set_program_name(argv[0]);
  // A cancelled run ends its children and removes its temporary files.
  cleanup::install_termination_handlers();
  note_local_provider_mode(args);
  g_values.exec_dir = paths::executable_dir();
  load_env_file();
  settle_runtime_places();
  start_logging();
  use_portable_ffmpeg();
  run_early_exits(args);
  // Pipeline components: the alignment unit fixes its tool paths and render
  // constants now, after the search path change; the others initialise on
  // first use. The entry keeps its own ffmpeg location.
  media::setup_alignment();
  run_main(args, local_config_reader());
}

}  // namespace

const StartupValues& startup_values() { return g_values; }

std::string app_root_for(const std::string& exec_dir, bool is_prod) {
  if (is_prod) {
    if (text::lower(paths::basename(exec_dir)) == "backend") return paths::dirname(exec_dir);
    return exec_dir;
  }
  return paths::dirname(exec_dir);
}

void exit_process(int status) {
  runtime::flush_tees();
  ::_exit(status);
}

void run_process(int argc, char** argv) {
  // A closed pipe reports EPIPE to the writer instead of killing the process.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    startup_and_run(argc, argv);
  } catch (const ParserExit& e) {
    exit_process(e.status);
  } catch (const std::exception& e) {
    die(&e);
  } catch (...) {
    die(nullptr);
  }
  // End at once: no exit handlers, no other thread waited for.
  exit_process(0);
}

}  // namespace tvl::main
