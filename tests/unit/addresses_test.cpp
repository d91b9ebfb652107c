/*
 * Table-driven tests of the address helpers that turn typed text into an account (a name, a server
 * URL and a web URL) or into an error sentence, and of the smaller conversions beside them. Each
 * table case compares describe() strings, so a mismatch prints both results in full and names the
 * typed input. A final randomised test builds texts from address-like pieces. It checks that each
 * accepted result names the very host its server and web URLs connect to.
 */
#include "core/addresses.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/unicode_space.hpp"

namespace tarnix {
namespace {

// The expected outcome of one typed name: an account, or an error sentence.
struct JoinCase {
  // Raw text as typed, surrounding whitespace and slashes included; parse_join_name receives it
  // unchanged.
  std::string typed;
  // JoinName holds either an AccountAddress or a string, so a string literal in the table selects
  // the error alternative and must match the sentence exactly.
  JoinName expected;
};

// Flattens a result into one string so EXPECT_EQ can compare accounts without an equality operator
// and show all three fields on failure; a result that is not an account must hold the string
// alternative, otherwise std::get throws.
std::string describe(const JoinName& result) {
  if (const auto* address = std::get_if<AccountAddress>(&result)) {
    return "account {" + address->name + ", " + address->server + ", " + address->web + "}";
  }
  return "error " + std::get<std::string>(result);
}

// Refusal for text read as a team name; the quoted part is the trimmed input in curly quotes, e.g.
// " a_b// " is quoted as a_b//, inner slashes kept and spaces dropped.
std::string name_error(std::string_view quoted) {
  return "\u201c" + std::string(quoted) +
         "\u201d is not the name of a Velmora: only letters, digits and dashes, as in acme.velmora.example.";
}

// Refusal for text read as some other server's host; the user-information cases show the input is
// quoted whole, scheme and path included.
std::string address_error(std::string_view quoted) {
  return "\u201c" + std::string(quoted) + "\u201d is not the address of a Velmora.";
}

AccountAddress account(std::string name, std::string server, std::string web) {
  return AccountAddress{std::move(name), std::move(server), std::move(web)};
}

// The account that every spelling of the team name acme must give: the server host appends -api
// under the product domain and the URL ends in /desktop, while the web host is the name itself
// under that domain.
const AccountAddress ACME =
    account("acme", "wss://acme-api.velmora.example/desktop", "https://acme.velmora.example");

// The built-in server URLs must be fixed points of server_url_from_address, so normalising a
// stored default never changes it.
TEST(Addresses, ProductHostsAreReserved) {
  EXPECT_TRUE(PRODUCT_DOMAIN.ends_with(".example"));
  EXPECT_EQ(server_url_from_address(DEFAULT_SERVER_URL), DEFAULT_SERVER_URL);
  EXPECT_EQ(server_url_from_address(LEGACY_SERVER_URL), LEGACY_SERVER_URL);
  EXPECT_NE(DEFAULT_SERVER_URL, LEGACY_SERVER_URL);
  // The default server's account is read from its address: it must come back unchanged.
  const JoinName read = parse_join_name(DEFAULT_SERVER_URL);
  ASSERT_TRUE(std::holds_alternative<AccountAddress>(read));
  EXPECT_EQ(std::get<AccountAddress>(read).server, DEFAULT_SERVER_URL);
}

TEST(Addresses, ParseJoinName) {
  // Sixty-three characters is the longest accepted team name; the 64-character one is refused with
  // the name error.
  const std::string long_name(64, 'a');
  const std::string longest_name(63, 'a');
  // A text whose host has no dot or colon is a team name: it is lower-cased, and its server and
  // web hosts are derived under the product domain, while a team's own -api host under that domain
  // maps back to the team. Any other host gets a lower-case name but keeps its typed case inside
  // the URLs, and local hosts get ws and http. An unknown scheme is dropped before a team name but
  // refused before a host. One trailing /desktop is removed for the web URL.
  const JoinCase cases[] = {
      // Team names, and a team's addresses.
      {"Acme", ACME},
      {"  acme\t", ACME},
      {"\u00a0acme\u3000", ACME},
      {"acme/", ACME},
      {"acme///", ACME},
      {"https://acme.velmora.example/meetings", ACME},
      {"acme-api.velmora.example", ACME},
      {"ACME-API.VELMORA.EXAMPLE", ACME},
      {"wss://acme-api.velmora.example/desktop", ACME},
      {"https://acme.velmora.example/?next=/meetings", ACME},
      {"localhost", account("localhost", "wss://localhost-api.velmora.example/desktop",
                            "https://localhost.velmora.example")},
      {"acme-api",
       account("acme-api", "wss://acme-api-api.velmora.example/desktop", "https://acme-api.velmora.example")},
      {longest_name, account(longest_name, "wss://" + longest_name + "-api.velmora.example/desktop",
                             "https://" + longest_name + ".velmora.example")},
      {"ftp://acme", ACME},
      // Addresses of other servers.
      {"localhost:4317", account("localhost:4317", "ws://localhost:4317/desktop", "http://localhost:4317")},
      {"meet.corp.example.com", account("meet.corp.example.com", "wss://meet.corp.example.com/desktop",
                                        "https://meet.corp.example.com")},
      {"https://Meet.Corp.example.com:8443/",
       account("meet.corp.example.com:8443", "wss://Meet.Corp.example.com:8443/desktop",
               "https://Meet.Corp.example.com:8443")},
      {"a.b.velmora.example",
       account("a.b.velmora.example", "wss://a.b.velmora.example/desktop", "https://a.b.velmora.example")},
      {"host.example.com:abc",
       account("host.example.com:abc", "wss://host.example.com:abc/desktop", "https://host.example.com:abc")},
      {"http://127.0.0.1:4455/desktop",
       account("127.0.0.1:4455", "ws://127.0.0.1:4455/desktop", "http://127.0.0.1:4455")},
      {"meet.corp.example.com/team/desktop/desktop",
       account("meet.corp.example.com", "wss://meet.corp.example.com/team/desktop/desktop",
               "https://meet.corp.example.com/team")},
      // Schemes in any case, written in lower case.
      {"HTTPS://Meet.Corp.example.com",
       account("meet.corp.example.com", "wss://Meet.Corp.example.com/desktop",
               "https://Meet.Corp.example.com")},
      {"Http://localhost:4317",
       account("localhost:4317", "ws://localhost:4317/desktop", "http://localhost:4317")},
      {"WS://localhost:4317/desktop",
       account("localhost:4317", "ws://localhost:4317/desktop", "http://localhost:4317")},
      // A query or fragment is cut before the addresses are built.
      {"https://meet.corp.example.com/app?x=1",
       account("meet.corp.example.com", "wss://meet.corp.example.com/app/desktop",
               "https://meet.corp.example.com/app")},
      {"meet.corp.example.com#top", account("meet.corp.example.com", "wss://meet.corp.example.com/desktop",
                                            "https://meet.corp.example.com")},
      {"meet.corp.example.com/?r=https://evil.test",
       account("meet.corp.example.com", "wss://meet.corp.example.com/desktop",
               "https://meet.corp.example.com")},
      // A "://" inside the path is no scheme.
      {"meet.corp.example.com/go/https://evil.test",
       account("meet.corp.example.com", "wss://meet.corp.example.com/go/https://evil.test/desktop",
               "https://meet.corp.example.com/go/https://evil.test")},
      {"localhost:4317/x/ws://y",
       account("localhost:4317", "ws://localhost:4317/x/ws://y/desktop", "http://localhost:4317/x/ws://y")},
      // Refusals.
      {"", "Type the name of your Velmora, as in its address: acme for acme.velmora.example."},
      {" / ", "Type the name of your Velmora, as in its address: acme for acme.velmora.example."},
      {"-api.velmora.example", name_error("-api.velmora.example")},
      {".velmora.example", name_error(".velmora.example")},
      {"a_b", name_error("a_b")},
      {"-acme", name_error("-acme")},
      {"acme-", name_error("acme-")},
      {long_name, name_error(long_name)},
      {" a_b// ", name_error("a_b//")},
      {"#top", name_error("#top")},
      {"user@acme", name_error("user@acme")},
      {":8080", address_error(":8080")},
      {"bad_host.example.com", address_error("bad_host.example.com")},
      {"a..b.example.com", address_error("a..b.example.com")},
      {"a.-b.example.com", address_error("a.-b.example.com")},
      {"[::1]:4317", address_error("[::1]:4317")},
      // User information would show one host and connect to another.
      {"acme.example.org:1@evil.test", address_error("acme.example.org:1@evil.test")},
      {"https://user@meet.corp.example.com/", address_error("https://user@meet.corp.example.com/")},
      {"evil.test@acme.velmora.example", address_error("evil.test@acme.velmora.example")},
      {"meet.corp.example.com /?x=1", account("meet.corp.example.com", "wss://meet.corp.example.com/desktop",
                                              "https://meet.corp.example.com")},
      {"://meet.corp.example.com", address_error("://meet.corp.example.com")},
      // A scheme the connection does not speak.
      {"ftp://meet.corp.example.com", address_error("ftp://meet.corp.example.com")},
  };
  // The typed text is streamed after each comparison so a failing row names its input.
  for (const JoinCase& c : cases) {
    EXPECT_EQ(describe(parse_join_name(c.typed)), describe(c.expected)) << "typed: " << c.typed;
  }
}

TEST(Addresses, ServerUrlFromAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"acme-api.example.org", "wss://acme-api.example.org/desktop"},
      {"https://acme-api.example.org/", "wss://acme-api.example.org/desktop"},
      {"wss://acme-api.example.org/desktop", "wss://acme-api.example.org/desktop"},
      {"localhost:4317", "ws://localhost:4317/desktop"},
      {"host.example.com/desktop/", "wss://host.example.com/desktop"},
      {"host.example.com/desktop/desktop", "wss://host.example.com/desktop/desktop"},
      {"http://127.0.0.1:4455", "ws://127.0.0.1:4455/desktop"},
      {"[::1]:4317", "ws://[::1]:4317/desktop"},
      {"", "wss:///desktop"},
      {" \t ", "wss:///desktop"},
      {"HTTPS://Acme-API.example.org", "wss://Acme-API.example.org/desktop"},
      {"HTTP://localhost:1", "ws://localhost:1/desktop"},
      {"WSS://host", "wss://host/desktop"},
      {"Ws://localhost", "ws://localhost/desktop"},
      {"LOCALHOST:4317", "wss://LOCALHOST:4317/desktop"},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(server_url_from_address(address), expected) << address;
  }
}

TEST(Addresses, WebUrlFromAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"acme.example.org", "https://acme.example.org"},
      {" https://acme.example.org/// ", "https://acme.example.org"},
      {"HTTPS://Acme.example.org/", "https://Acme.example.org"},
      {"Http://x", "http://x"},
      {"localhost:5180", "http://localhost:5180"},
      {"127.0.0.1", "http://127.0.0.1"},
      {"wss://acme.example.org", "https://wss://acme.example.org"},
      {"", "https://"},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(web_url_from_address(address), expected) << address;
  }
}

// A non-blank web address wins and is normalised with a default scheme; a missing, empty or blank
// one is derived from the server URL, wss giving https and ws giving http, with the path dropped.
// Every case here ends in exactly one slash.
TEST(Addresses, WebUrlForServer) {
  struct Case {
    std::string server;
    std::optional<std::string> web;
    std::string expected;
  };
  const Case cases[] = {
      {"wss://acme-api.example.org/desktop", std::nullopt, "https://acme-api.example.org/"},
      {"wss://acme-api.example.org/desktop", "http://localhost:5180", "http://localhost:5180/"},
      {"wss://acme-api.example.org/desktop", "  ", "https://acme-api.example.org/"},
      {"wss://acme-api.example.org/desktop", "", "https://acme-api.example.org/"},
      {"ws://localhost:4317/desktop/", std::nullopt, "http://localhost:4317/"},
      {"WSS://Acme-api.example.org/desktop", std::nullopt, "https://Acme-api.example.org/"},
      {"localhost:4317", std::nullopt, "http://localhost:4317/"},
      {"acme.example.org/desktop", "acme.example.org", "https://acme.example.org/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web_url_for_server(c.server, c.web), c.expected) << c.server;
  }
}

// The code is percent-encoded into a pair query parameter: space, &, = and # are escaped, while
// letters, digits and dashes are kept.
TEST(Addresses, ApprovalPageUrl) {
  EXPECT_EQ(approval_page_url("https://acme.example.org/", "ab c"), "https://acme.example.org/?pair=ab%20c");
  EXPECT_EQ(approval_page_url("acme.example.org", "ABCD-1234"), "https://acme.example.org/?pair=ABCD-1234");
  EXPECT_EQ(approval_page_url("localhost:5180", "a&b=c#d"), "http://localhost:5180/?pair=a%26b%3Dc%23d");
  // Every byte of a character outside ASCII is written on its own, in upper-case hexadecimal.
  EXPECT_EQ(approval_page_url("https://x", "\u00e9/"), "https://x/?pair=%C3%A9%2F");
}

// Codes are trimmed and upper-cased in their ASCII letters only. An eight-character code with no
// separator gets a dash after the fourth character (abcd1234 becomes ABCD-1234). Seven or nine
// characters, a code already holding a dash or space, and the non-ASCII case are left undashed.
TEST(Addresses, FormatPairingCode) {
  const std::pair<std::string, std::string> cases[] = {
      {"  abcd1234 \n", "ABCD-1234"},
      {"abc-1234", "ABC-1234"},
      {"abcdefghi", "ABCDEFGHI"},
      {"ab cd123", "AB CD123"},
      {"", ""},
      {"\u00e9bcd123", "\u00e9BCD123"},
      {"ABCD1234", "ABCD-1234"},
      {"abcdefg", "ABCDEFG"},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(format_pairing_code(code), expected) << code;
  }
}

// The legacy URL is the one address to migrate from whenever the current default is given in any
// spelling (full URL, https with a slash, bare host); the legacy URL itself, another team's
// server, and the same host under ws yield nothing.
TEST(Addresses, MigrateDefaultServer) {
  const std::vector<std::string> legacy = {std::string(LEGACY_SERVER_URL)};
  EXPECT_EQ(migrate_default_server(DEFAULT_SERVER_URL), legacy);
  EXPECT_EQ(migrate_default_server("https://app-api.velmora.example/"), legacy);
  EXPECT_EQ(migrate_default_server("app-api.velmora.example"), legacy);
  EXPECT_TRUE(migrate_default_server(LEGACY_SERVER_URL).empty());
  EXPECT_TRUE(migrate_default_server("wss://acme-api.velmora.example/desktop").empty());
  EXPECT_TRUE(migrate_default_server("ws://app-api.velmora.example/desktop").empty());
}

// Matching is exact and case-sensitive on the host before a port or path. A scheme, a leading
// space, a longer host that merely starts with localhost, or an unclosed bracket makes the text
// non-local.
TEST(Addresses, IsLocalHost) {
  for (const char* text :
       {"localhost", "localhost:4317", "127.0.0.1/x", "[::1]", "[::1]:8080", "localhost/"}) {
    EXPECT_TRUE(is_local_host(text)) << text;
  }
  for (const char* text : {"LOCALHOST", "127.0.0.2", "acme", "", "localhost.evil.test", "[::1",
                           "http://localhost", " localhost"}) {
    EXPECT_FALSE(is_local_host(text)) << text;
  }
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// Many made-up texts built of the characters that matter to addresses: whatever is accepted must show
// as its name the very host that its server and web addresses go to.
TEST(Addresses, AcceptedNamesAreTheHostsConnectedTo) {
  // The pieces mix scheme separators, an at sign, query and fragment marks, a backslash, a
  // non-breaking space and the product suffix, so random joins combine the forms the table covers.
  const std::string_view pieces[] = {
      "a",         "Z",      "0", "-",      ".",      ":",  "/",  "@",     "?",   "#",    "\\",
      " ",         "_",      "%", "\u00a0", "\u00e9", "x.", "ws", "https", "://", "-api", ".velmora.example",
      "localhost", "desktop"};
  // A fixed seed makes all 20000 texts the same on each run, so any failure reproduces.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  // Zero pieces are possible, so empty text is among the inputs.
  std::uniform_int_distribution<int> length(0, 8);
  const auto authority_of = [](std::string_view url) {
    const std::size_t separator = url.find("://");
    url = url.substr(separator == std::string_view::npos ? 0 : separator + 3);
    return std::string(url.substr(0, url.find('/')));
  };
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string typed;
    for (int n = length(random); n > 0; --n) typed += pieces[pick(random)];
    const JoinName result = parse_join_name(typed);
    const auto* address = std::get_if<AccountAddress>(&result);
    if (!address) continue;
    ++accepted;
    ASSERT_FALSE(address->name.empty()) << typed;
    // A name with no dot or colon is a team, so it connects to derived hosts; otherwise the name
    // itself must be the host. Both are compared lower-cased because the URLs keep the typed case.
    const bool team = address->name.find_first_of(".:") == std::string::npos;
    const std::string server_host = team ? address->name + "-api.velmora.example" : address->name;
    const std::string web_host = team ? address->name + ".velmora.example" : address->name;
    EXPECT_EQ(ascii_lower(authority_of(address->server)), server_host) << typed;
    EXPECT_EQ(ascii_lower(authority_of(address->web)), web_host) << typed;
    EXPECT_TRUE(address->server.starts_with("wss://") || address->server.starts_with("ws://")) << typed;
    EXPECT_TRUE(address->server.ends_with("/desktop")) << typed;
    EXPECT_TRUE(address->web.starts_with("https://") || address->web.starts_with("http://")) << typed;
    EXPECT_EQ(address->name.find('@'), std::string::npos) << typed;
  }
  // Keeps the test from passing vacuously with a parser that refuses nearly everything.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace tarnix
