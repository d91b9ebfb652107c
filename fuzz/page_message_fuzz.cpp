// Any text a page posts must be read or refused without a crash or a sanitizer report; a request that is
// read writes back (in the bridge's own form) to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_writer.hpp"
#include "core/overload.hpp"
#include "core/page_bridge.hpp"

namespace {

using tarnix::FromPage;

std::string text_member(std::string_view key, const std::string& value) {
  std::string out = ",\"" + std::string(key) + "\":";
  if (!tarnix::json::append_string(out, value)) __builtin_trap();  // read texts are valid UTF-8
  return out;
}

std::string write(const FromPage& request) {
  return std::visit(
      tarnix::Overload{
          [](const FromPage::Ticket& r) { return "{\"t\":\"ticket\",\"id\":" + std::to_string(r.id) + "}"; },
          [](const FromPage::Notify& r) {
            return "{\"t\":\"notify\"" + text_member("title", r.title) + text_member("body", r.body) + "}";
          },
          [](const FromPage::Open& r) { return "{\"t\":\"open\"" + text_member("url", r.url) + "}"; },
          [](const FromPage::Pair&) { return std::string("{\"t\":\"pair\"}"); },
          [](const FromPage::PairPage&) { return std::string("{\"t\":\"pair_page\"}"); },
          [](const FromPage::CancelPairing&) { return std::string("{\"t\":\"cancel_pairing\"}"); },
          [](const FromPage::Join& r) { return "{\"t\":\"join\"" + text_member("name", r.name) + "}"; },
          [](const FromPage::Account& r) { return "{\"t\":\"account\"" + text_member("name", r.name) + "}"; },
          [](const FromPage::AddAccount&) { return std::string("{\"t\":\"add_account\"}"); },
      },
      request.kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = tarnix::parse_page_message(text);
  if (request) {
    const auto again = tarnix::parse_page_message(write(*request));
    if (!again || !(*again == *request)) __builtin_trap();
  }
  return 0;
}
