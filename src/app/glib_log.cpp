#include "app/glib_log.hpp"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "core/outside_text.hpp"

namespace tarnix {
namespace {

// "glib::{domain}" with the domain's characters kept to those of a module path.
std::string target_of(const char* domain) {
  std::string target = "glib";
  if (domain == nullptr || *domain == '\0') return target;
  target += "::";
  for (const char* c = domain; *c != '\0'; ++c) {
    const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    target += plain ? static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c) : '_';
  }
  return target;
}

LogLevel level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return LogLevel::Error;
  if (flags & G_LOG_LEVEL_WARNING) return LogLevel::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::Info;
  return LogLevel::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  const char* domain = nullptr;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].value == nullptr) continue;
    const char* value = static_cast<const char*>(fields[i].value);
    const std::size_t length = fields[i].length < 0 ? std::char_traits<char>::length(value)
                                                    : static_cast<std::size_t>(fields[i].length);
    if (key == "GLIB_DOMAIN") domain = value;
    if (key == "MESSAGE") message = std::string_view(value, length);
  }
  const LogLevel level = level_of(flags);
  // A message can repeat outside text (GTK's warnings quote label texts, and labels can come from the
  // server): it is quoted like any other.
  if (log_enabled(level)) log_write(level, target_of(domain), quote_outside_text(message));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_glib_log() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace tarnix
