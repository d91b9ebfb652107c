/*
 * Formats the detected calls as tab-separated lines for `--list-calls`.
 */
#include "app/call_list.hpp"

#include "core/call_apps.hpp"
#include "core/outside_text.hpp"

namespace tarnix {

std::string call_list_text(const std::vector<DetectedCall>& calls) {
  if (calls.empty()) return "No calls going on.\n";
  std::string out;
  for (const DetectedCall& call : calls) {
    // A missing title becomes an empty quoted field, so every line keeps all five fields.
    out += call.app + "\t" + std::string(app_label(call.app)) + "\tpid " + std::to_string(call.pid) + "\t" +
           quote_outside_text(call.file_name) + "\t" + quote_outside_text(call.title.value_or("")) + "\n";
  }
  return out;
}

}  // namespace tarnix
