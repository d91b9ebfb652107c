// tarnix-desktop: the program's entry.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/call_list.hpp"
#include "app/command_line.hpp"
#include "app/desktop.hpp"
#include "app/folders.hpp"
#include "app/logging.hpp"
#include "app/settings.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "capture/desktop_platform.hpp"

namespace {

constexpr std::string_view LOG_MAIN = "tarnix_desktop";

void write_err(const std::string& text) {
  const std::string line = "tarnix-desktop: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Reports the error both into the log, which may be the file, and, after flushing the log, on the
// error stream so it is seen at the terminal; 1 is the exit code.
int fail(const tarnix::Error& error) {
  tarnix::log_error(LOG_MAIN, "{}", error.to_string());
  tarnix::flush_log();
  write_err(error.to_string());
  return 1;
}

int run(int argc, char** argv) {
  using namespace tarnix;
  name_main_thread("main");
  // Skips argv[0] when present; with argc 0 the vector is simply empty.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine parsed = parse_command_line(arguments);
  // The parser asked to end: its prepared output and error text are written and its code returned,
  // before any log or folder exists.
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stdout);
    return exit->code;
  }
  const Args args = std::get<Args>(std::move(parsed));

  // Missing folders are not fatal: the run goes on without a log file.
  std::optional<AppFolders> folders;
  if (Result<AppFolders> found = settings_folders()) {
    folders = std::move(found.value());
  } else {
    write_err(found.error().to_string() + "; nothing will be remembered");
  }

  // Installed before the platform is made, so the platform's start-up records reach the chosen
  // destination.
  set_up_log(args.headless, args.list_calls, args.log, folders);

  std::shared_ptr<DesktopPlatform> platform = desktop_platform();

  // Listing calls prints the list and ends without building options or starting the app.
  if (args.list_calls) {
    const std::string out = call_list_text(platform->list_calls_now());
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  SystemFacts system;
  system.locale = preferred_ui_locale(process_environment);
  system.device_name = device_name_of_this_computer();
  Result<AppOptions> options = build_app_options(args, folders, system);
  if (!options) return fail(options.error());
  log_info(LOG_MAIN, "{}", start_line(options.value()));

  // With a UI, run_ui blocks until the UI ends. Headless, the app thread runs with the headless
  // event sink and the main thread joins it.
  if (!options->headless) {
    if (Status ran = run_ui(std::move(options.value()), platform); !ran) return fail(ran.error());
    flush_log();
    return 0;
  }
  Result<AppHandle> handle = spawn_app_thread(std::move(options.value()), platform, headless_event_sink());
  if (!handle) return fail(handle.error());
  if (Status ended = join_app_thread(handle.value()); !ended) return fail(ended.error());
  flush_log();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (a pipe whose reader left) must give write errors, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const int code = run(argc, argv);
  // Needed because std::_Exit below skips the stream flushing that a normal return from main
  // performs.
  std::fflush(stdout);
  // Threads nobody joins (a job or a name lookup left behind, a link's opener waiting for the browser) may
  // still touch the program's objects: end without running static destructors under them.
  if (tarnix::detached_work_running() > 0) std::_Exit(code);
  return code;
}
