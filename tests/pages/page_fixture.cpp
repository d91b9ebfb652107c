// Writes the local pages, the init script and the page scripts, as the program makes them, into a folder
// for the browser test to load.
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/local_pages.hpp"
#include "core/page_bridge.hpp"

namespace {

// Binary mode writes the text byte for byte. The result is the stream's state after the write,
// false when the file could not be opened or written.
bool write(const std::string& folder, const std::string& name, const std::string& text) {
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

// Takes exactly one argument, the folder. It exits with 2 on wrong usage, 1 when any file could
// not be written, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: page_fixture FOLDER\n";
    return 2;
  }
  using tarnix::PageStatus;
  const std::string folder = argv[1];
  // A piece of markup used where the pages show names and codes, so the browser test can see
  // whether it is shown as text.
  const std::string hostile = "<img src=x onerror=alert(1)>";

  // Builds a PageStatus from its five fields, so each status below is a single line.
  const auto make = [](bool signed_in, bool pairing, std::optional<std::string> code,
                       std::optional<std::string> account, std::vector<std::string> accounts) {
    PageStatus s;
    s.signed_in = signed_in;
    s.pairing = pairing;
    s.code = std::move(code);
    s.account = std::move(account);
    s.accounts = std::move(accounts);
    return s;
  };
  // none is the default status; the others cover connecting, signed in, pairing without a code,
  // pairing with a code, several accounts on the rail and hostile text in every field.
  const PageStatus none;
  const PageStatus connect = make(false, false, std::nullopt, "acme", {"acme"});
  const PageStatus opening = make(true, false, std::nullopt, "acme", {"acme"});
  const PageStatus asking = make(false, true, std::nullopt, "localhost:4317", {"localhost:4317"});
  const PageStatus code = make(false, true, "K7Q-2XM", "acme", {"acme"});
  const PageStatus rail =
      make(false, false, std::nullopt, "beta-corp", {"acme", "beta-corp", "meet.corp.example.com"});
  // Puts markup in the code, the account and the account list, including a closing script tag in
  // the code.
  const PageStatus evil = make(false, true, "</script><b>bold</b>", hostile, {hostile, "__JOIN__", "!!!"});

  // Chained with && so once one write fails no further file is written, and the failure is
  // reported once below.
  bool ok = write(folder, "init.js", tarnix::init_script("0.3.6", "linux"));
  ok = ok && write(folder, "root.html", tarnix::page_html("/", none));
  ok = ok && write(folder, "join.html", tarnix::page_html("/join/", connect));
  ok = ok && write(folder, "connect.html", tarnix::page_html("/", connect));
  // The opening page is made with an empty path, unlike the other pages.
  ok = ok && write(folder, "opening.html", tarnix::page_html("", opening));
  ok = ok && write(folder, "rail.html", tarnix::page_html("/rail", rail));
  ok = ok && write(folder, "evil.html", tarnix::page_html("/", evil));
  ok = ok && write(folder, "evil-rail.html", tarnix::page_html("/rail/", evil));
  ok = ok && write(folder, "status-none.js", tarnix::page_status_script(none));
  ok = ok && write(folder, "status-connect.js", tarnix::page_status_script(connect));
  ok = ok && write(folder, "status-opening.js", tarnix::page_status_script(opening));
  ok = ok && write(folder, "status-asking.js", tarnix::page_status_script(asking));
  ok = ok && write(folder, "status-code.js", tarnix::page_status_script(code));
  ok = ok && write(folder, "status-rail.js", tarnix::page_status_script(rail));
  ok = ok && write(folder, "status-evil.js", tarnix::page_status_script(evil));
  // The join error message carries the hostile markup inside the text told to the user.
  ok = ok && write(folder, "join-error.js",
                   tarnix::join_error_script("\xE2\x80\x9C" + hostile +
                                             "\xE2\x80\x9D is not the name of a Velmora.\n"));
  // The reply scripts use ids 1 and 2; their texts hold double quotes and a newline.
  ok = ok &&
       write(folder, "reply-ok.js", tarnix::page_reply_script(1, {tarnix::PageResult::Ok{"ticket \"one\""}}));
  ok = ok &&
       write(folder, "reply-error.js", tarnix::page_reply_script(2, {tarnix::PageResult::Error{"No.\n"}}));
  if (!ok) {
    std::cerr << "page_fixture: could not write into " << folder << "\n";
    return 1;
  }
  return 0;
}
