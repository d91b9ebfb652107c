/*
 * Parses the program's arguments with CLI11 into Args, or into a CommandLineExit that ends the
 * run. parse_command_line binds each text option to a local string, then parses. It turns help and
 * version into exits with code 0 and parse errors into code 2. After that it copies each text
 * option that was given into Args, once its UTF-8 is checked, and reads `--for` through
 * parse_seconds. Every failure goes through parse_error, so the message layout and the exit code
 * are the same for all of them.
 */
#include "app/command_line.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <charconv>
#include <sstream>
#include <vector>

#include "app/identity.hpp"
#include "core/json_utf8.hpp"

namespace tarnix {
namespace {

constexpr std::string_view ABOUT =
    "Velmora's desktop app: listens to your calls in Zoom, Teams or Meet and streams them to Velmora, where "
    "Kelvaro follows them and talks only to you";

// The parser's own error text, then the usage line and where to find help.
std::string failure_text(const CLI::App*, const CLI::Error& e) {
  return fmt::format("error: {}\nUsage: {} [OPTIONS]\nRun with --help for more information.\n", e.what(),
                     APP_NAME);
}

CommandLineExit parse_error(const CLI::App& app, const CLI::Error& e) {
  return CommandLineExit{.code = EXIT_PARSE_ERROR, .out = {}, .err = failure_text(&app, e)};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    // ASCII bytes advance one at a time. Any other byte starts a sequence whose length comes from
    // json::utf8_sequence_length, and a length of zero fails the whole text.
    if (*p < 0x80) {
      ++p;
      --left;
      continue;
    }
    const std::size_t n = json::utf8_sequence_length(p, left);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  // Only one leading '+' is accepted: "+5" gives 5, while "++5" and a lone "+" fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The digit check rejects spaces, '-' and "0x" before from_chars, which could otherwise stop
  // early on them. from_chars then catches overflow: "18446744073709551616" fails.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CommandLine parse_command_line(std::span<const std::string> arguments) {
  CLI::App app{std::string(ABOUT), std::string(APP_NAME)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", APP_NAME, APP_VERSION));
  app.failure_message(failure_text);
  // Flags cannot take a value such as "--headless=false": with overrides disabled, that is a parse
  // error.
  app.option_defaults()->disable_flag_override();

  // This address is used only in the help text of `--app-url`.
  const std::string default_web = web_url_for_server(DEFAULT_SERVER_ADDRESS, std::nullopt);
  std::string server, web, app_url, listen, project, lang, for_text;
  Args args;

  CLI::Option* server_opt =
      app.add_option("--server", server,
                     fmt::format("A Velmora's server, for this run only instead of the app's accounts: acme "
                                 "(acme-api.{}), {}, {}\u2026",
                                 PRODUCT_DOMAIN, DEFAULT_SERVER_ADDRESS, LOCAL_SERVER_EXAMPLE))
          ->type_name("URL")
          ->envname("TARNIX_SERVER");
  CLI::Option* web_opt =
      app.add_option("--web", web,
                     fmt::format("That server's web, where pairing is approved, when the server does not say "
                                 "it: {}\u2026",
                                 LOCAL_WEB_EXAMPLE))
          ->type_name("URL")
          ->envname("TARNIX_WEB");
  CLI::Option* app_url_opt =
      app.add_option("--app-url", app_url,
                     fmt::format("What the Velmora window shows: the server's own web by default ({} for the "
                                 "default server). For development, e.g. a Vite server: {}",
                                 default_web, LOCAL_WEB_EXAMPLE))
          ->type_name("URL")
          ->envname("TARNIX_APP_URL");
  app.add_flag("--background", args.background,
               "Start in the tray without showing the window (as when the computer starts)");
  app.add_flag("--headless", args.headless, "Without the tray: print what happens, for scripts");
  app.add_flag("--pair", args.pair,
               "Connect this computer to a Velmora account (again): print the code and the page to approve "
               "it on");
  CLI::Option* listen_opt =
      app.add_option("--listen", listen,
                     "Listen as soon as possible: to a call app's call (zoom, teams, meet, webex, slack, "
                     "discord, facetime, browser) once one is found, or to the whole computer (system) right "
                     "away")
          ->type_name("APP|system");
  CLI::Option* project_opt =
      app.add_option("--project", project, "The project meetings are kept in (its id)")->type_name("ID");
  CLI::Option* lang_opt =
      app.add_option("--lang", lang, "The language calls are transcribed in: es, en, pt (or es-AR\u2026)")
          ->type_name("CODE");
  app.add_flag("--no-screen", args.no_screen, "Do not capture the call's window");
  CLI::Option* for_opt =
      app.add_option("--for", for_text, "Listen this long, end the meeting, and (headless) quit")
          ->type_name("SECONDS");
  app.add_flag("--list-calls", args.list_calls, "Print the calls going on now, and quit");
  app.add_flag("--log", args.log, "Detailed logs");

  // CLI11 takes its arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CommandLineExit{.code = 0, .out = app.help(), .err = {}};
  } catch (const CLI::CallForVersion& e) {
    return CommandLineExit{.code = 0, .out = fmt::format("{}\n", e.what()), .err = {}};
  } catch (const CLI::ParseError& e) {
    return parse_error(app, e);
  }

  // Each text option is parsed into a plain string and copied into its optional field only when it
  // was given, so an option that is absent stays nullopt in Args.
  const struct {
    CLI::Option* option;
    std::string* value;
    std::optional<std::string>* field;
  } texts[] = {{server_opt, &server, &args.server},    {web_opt, &web, &args.web},
               {app_url_opt, &app_url, &args.app_url}, {listen_opt, &listen, &args.listen},
               {project_opt, &project, &args.project}, {lang_opt, &lang, &args.lang}};
  for (const auto& t : texts) {
    if (t.option->count() == 0) continue;
    // Invalid UTF-8 ends the run with code 2 before the value reaches Args. The message names the
    // option, not its bytes.
    if (!is_valid_utf8(*t.value)) {
      return parse_error(
          app, CLI::ConversionError(fmt::format("{}: the value is not valid UTF-8", t.option->get_name())));
    }
    *t.field = *t.value;
  }
  // `--for` is read as text so that parse_seconds' strict rules apply, rather than CLI11's own
  // number conversion.
  if (for_opt->count() > 0) {
    args.for_secs = parse_seconds(for_text);
    if (!args.for_secs) {
      // The value is the user's own text; it may be any bytes, so it is not echoed back.
      return parse_error(
          app, CLI::ConversionError("--for: takes a whole number of seconds (decimal digits, at most "
                                    "18446744073709551615)"));
    }
  }
  return args;
}

}  // namespace tarnix
