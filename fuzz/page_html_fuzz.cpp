// Whatever texts the status holds, a served page keeps exactly its own script's closing tag and opens no
// comment: a status can never end the script it is written into.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/local_pages.hpp"

namespace {

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  tarnix::PageStatus status;
  const std::size_t cut = input.find('\n');
  status.account = input.substr(0, cut);
  if (cut != std::string::npos) status.code = input.substr(cut + 1);
  status.accounts = {input};
  for (const char* path : {"/", "/join", "/rail"}) {
    const std::string page = tarnix::page_html(path, status);
    if (count(page, "</script") != 1 || count(page, "<!--") != 0) __builtin_trap();
  }
  return 0;
}
