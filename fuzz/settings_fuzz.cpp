// The settings reader on any bytes: it never crashes, and whatever it accepts the writer writes back in
// a form that it reads again to the same settings, byte for byte on a second round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnix::Config config;
  if (tarnix::parse_settings(text, config)) return 0;
  const std::string written = tarnix::settings_text(config);
  tarnix::Config again;
  if (tarnix::parse_settings(written, again)) std::abort();
  if (!(again == config)) std::abort();
  if (tarnix::settings_text(again) != written) std::abort();
  return 0;
}
