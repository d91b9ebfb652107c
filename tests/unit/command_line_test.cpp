/*
 * Tests parse_command_line, which turns the argument list into either Args or a CommandLineExit
 * holding an exit code and the text for standard output and standard error. The address options
 * fall back to TARNIX_SERVER, TARNIX_WEB and TARNIX_APP_URL, so tests pin those variables with
 * EnvGuard. EnvGuard sets or clears one variable for its scope and restores the old value when
 * destroyed. parsed unwraps Args and fails the test on an exit; the last tests call parse_seconds
 * and is_valid_utf8 directly.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarnix {
namespace {

// Sets or clears one environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv can replace the string getenv pointed into.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as given, so the name must outlive the guard; every caller passes a literal.
  const char* name_;
  // Empty when the variable was unset, so the destructor unsets it again rather than setting an
  // empty value.
  std::optional<std::string> old_;
};

// Clears all three address variables so the caller's environment cannot fill absent options; the
// members are destroyed in reverse order, each restoring its own variable.
struct NoAddressEnv {
  EnvGuard server{"TARNIX_SERVER", nullptr};
  EnvGuard web{"TARNIX_WEB", nullptr};
  EnvGuard app_url{"TARNIX_APP_URL", nullptr};
};

CommandLine parse(std::vector<std::string> arguments) {
  return parse_command_line(arguments);
}

Args parsed(std::vector<std::string> arguments) {
  CommandLine result = parse(arguments);
  if (auto* exit = std::get_if<CommandLineExit>(&result)) {
    ADD_FAILURE() << "exit " << exit->code << ": " << exit->err;
    // Default Args let the test go on to its other checks after the recorded failure.
    return {};
  }
  return std::get<Args>(result);
}

TEST(CommandLine, NoArgumentsGiveEverythingAbsent) {
  NoAddressEnv env;
  EXPECT_EQ(parsed({}), Args{});
}

TEST(CommandLine, EveryOptionIsRead) {
  NoAddressEnv env;
  // Both the "--name value" and "--name=value" forms are read, and text values keep their spaces.
  const Args args = parsed({"--server", "acme", "--web=http://localhost:5173", "--app-url", "http://x",
                            "--background", "--headless", "--pair", "--listen", " Zoom ", "--project", "p1",
                            "--lang", "es-AR", "--no-screen", "--for", "60", "--list-calls", "--log"});
  Args want;
  want.server = "acme";
  want.web = "http://localhost:5173";
  want.app_url = "http://x";
  want.background = want.headless = want.pair = want.no_screen = want.list_calls = want.log = true;
  want.listen = " Zoom ";
  want.project = "p1";
  want.lang = "es-AR";
  want.for_secs = 60;
  EXPECT_EQ(args, want);
}

TEST(CommandLine, VersionAndHelpGoToStandardOutputWithCodeZero) {
  NoAddressEnv env;
  EXPECT_EQ(std::get<CommandLineExit>(parse({"--version"})),
            (CommandLineExit{0, "tarnix-desktop 0.3.6\n", ""}));
  EXPECT_EQ(std::get<CommandLineExit>(parse({"-V"})), (CommandLineExit{0, "tarnix-desktop 0.3.6\n", ""}));

  const CommandLineExit help = std::get<CommandLineExit>(parse({"--help"}));
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Velmora's desktop app: listens to your calls in Zoom, Teams or Meet"));
  EXPECT_NE(help.out.find("tarnix-desktop [OPTIONS]"), std::string::npos);
  // The options in their declared order, with their value names and variables.
  std::size_t at = 0;
  // Each piece is searched from where the previous one was found, so they must appear in this
  // order.
  for (const char* piece :
       {"--server URL", "TARNIX_SERVER", "--web URL", "TARNIX_WEB", "--app-url URL", "TARNIX_APP_URL",
        "--background", "--headless", "--pair", "--listen APP|system", "--project ID", "--lang CODE",
        "--no-screen", "--for SECONDS", "--list-calls", "--log"}) {
    const std::size_t found = help.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " in\n" << help.out;
    at = found;
  }
  EXPECT_EQ(std::get<CommandLineExit>(parse({"-h"})).out, help.out);
}

TEST(CommandLine, EveryMalformedCommandLineExitsWithTwo) {
  NoAddressEnv env;
  // Unknown options and short flags, a prefix of a real option, a positional argument, a missing
  // or non-decimal value, 2^64 (which does not fit), a value that is not UTF-8, a repeated option
  // and a value on a flag must each give code 2.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--headles"},
      {"positional"},
      {"--server"},
      {"--for"},
      {"--for", "abc"},
      {"--for", "-1"},
      {"--for=-1"},
      {"--for", "18446744073709551616"},
      {"--for", "0x10"},
      {"--for", " 5"},
      {"--for", "5 "},
      {"--for", "1e3"},
      {"--for", ""},
      {"--server", "\xff"},
      {"--lang=es\xc3"},
      {"--server", "a", "--server", "b"},
      {"--headless=no"},
      {"-x"},
  };
  for (const auto& arguments : cases) {
    const CommandLine result = parse(arguments);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result)) << arguments.front();
    const CommandLineExit& exit = std::get<CommandLineExit>(result);
    EXPECT_EQ(exit.code, 2) << arguments.front();
    EXPECT_EQ(exit.out, "") << arguments.front();
    EXPECT_NE(exit.err.find("Usage: tarnix-desktop [OPTIONS]"), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("--help"), std::string::npos) << exit.err;
  }
}

TEST(CommandLine, ForIsStrictlyDecimal) {
  NoAddressEnv env;
  // The largest uint64 value is accepted; one more is refused in the malformed cases.
  EXPECT_EQ(parsed({"--for", "18446744073709551615"}).for_secs, UINT64_MAX);
  EXPECT_EQ(parsed({"--for=5"}).for_secs, 5u);
  EXPECT_EQ(parsed({"--for", "010"}).for_secs, 10u);
  EXPECT_EQ(parsed({"--for", "0"}).for_secs, 0u);  // refused later, by start-up, with its own message
  // One leading '+' is allowed, and leading zeros are read as decimal, not octal.
  EXPECT_EQ(parsed({"--for", "+5"}).for_secs, 5u);
  EXPECT_EQ(parse_seconds("+"), std::nullopt);
  EXPECT_EQ(parse_seconds("++5"), std::nullopt);
  // Only ASCII digits count; a digit from another script is refused.
  EXPECT_EQ(parse_seconds("٣"), std::nullopt);
}

TEST(CommandLine, TextValuesAreTakenAsTyped) {
  NoAddressEnv env;
  EXPECT_EQ(parsed({"--listen", "anything"}).listen, "anything");
  EXPECT_EQ(parsed({"--server=ws://x"}).server, "ws://x");
  EXPECT_EQ(parsed({"--project", "é"}).project, "é");
}

TEST(CommandLine, AddressVariablesStandInForAbsentOptions) {
  EnvGuard server("TARNIX_SERVER", "ws://a");
  EnvGuard web("TARNIX_WEB", "http://w");
  EnvGuard app_url("TARNIX_APP_URL", "http://app");
  const Args from_env = parsed({});
  EXPECT_EQ(from_env.server, "ws://a");
  EXPECT_EQ(from_env.web, "http://w");
  EXPECT_EQ(from_env.app_url, "http://app");
  // The command line overrides the variable.
  EXPECT_EQ(parsed({"--server", "ws://b"}).server, "ws://b");
}

TEST(CommandLine, AVariableThatIsNotUtf8IsAParseError) {
  EnvGuard server("TARNIX_SERVER", "ws://\xfe");
  EnvGuard web("TARNIX_WEB", nullptr);
  EnvGuard app_url("TARNIX_APP_URL", nullptr);
  // With the option absent the variable is read, and its invalid UTF-8 ends parsing with code 2.
  EXPECT_EQ(std::get<CommandLineExit>(parse({})).code, 2);
  // The command line wins, so the variable is never read.
  EXPECT_EQ(parsed({"--server", "ws://b"}).server, "ws://b");
}

TEST(CommandLine, EmptyVariablesCountAsAbsent) {
  EnvGuard server("TARNIX_SERVER", "");
  EnvGuard web("TARNIX_WEB", nullptr);
  EnvGuard app_url("TARNIX_APP_URL", nullptr);
  // An empty variable leaves the option absent rather than set to an empty string.
  EXPECT_EQ(parsed({}).server, std::nullopt);
}

TEST(CommandLine, Utf8Check) {
  EXPECT_TRUE(is_valid_utf8(""));
  // Valid sequences of one, two, three and four bytes.
  EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate half
  EXPECT_FALSE(is_valid_utf8("\xe2\x80"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace tarnix
