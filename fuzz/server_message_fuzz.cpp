// Any text from the server must be read or refused: no crash, no sanitizer report, no unbounded fault text,
// no control character in a fault text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/server_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = tarnix::read_server_message(text);
  if (const auto* fault = std::get_if<std::string>(&result)) {
    // Fault texts go into log lines: they quote at most a few hundred characters of the input.
    if (fault->empty() || fault->size() > 4096) __builtin_trap();
    // ...and what they quote has its control characters escaped, so that a server cannot forge a line.
    for (std::size_t i = 0; i < fault->size(); ++i) {
      const auto c = static_cast<unsigned char>((*fault)[i]);
      const bool c1 =
          c == 0xC2 && i + 1 < fault->size() && static_cast<unsigned char>((*fault)[i + 1]) < 0xA0;
      if (c < 0x20 || c == 0x7F || c1) __builtin_trap();
    }
  }
  return 0;
}
