// Any text from the server must be read or refused: no crash, no sanitizer report, no unbounded fault text,
// no control character (nor one that reorders or breaks a line) in a fault text.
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
    // ...and what they quote has its control characters escaped, and those that reorder or break a line
    // (U+2028 to U+202E, U+2066 to U+2069), so that a server cannot forge a line.
    const auto byte = [&](std::size_t i) -> unsigned {  // 0x100 past the end
      return i < fault->size() ? static_cast<unsigned char>((*fault)[i]) : 0x100;
    };
    for (std::size_t i = 0; i < fault->size(); ++i) {
      const unsigned c = byte(i);
      const bool c1 = c == 0xC2 && byte(i + 1) < 0xA0;
      const bool line_changer =
          c == 0xE2 && ((byte(i + 1) == 0x80 && byte(i + 2) >= 0xA8 && byte(i + 2) <= 0xAE) ||
                        (byte(i + 1) == 0x81 && byte(i + 2) >= 0xA6 && byte(i + 2) <= 0xA9));
      if (c < 0x20 || c == 0x7F || c1 || line_changer) __builtin_trap();
    }
  }
  return 0;
}
