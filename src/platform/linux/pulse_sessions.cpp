/*
 * Finds the processes that record from a real microphone. One Query lists both the sources and the
 * source-outputs; outputs on monitor sources, corked ones and those without a pid property are
 * skipped, and each remaining client pid is parsed strictly, then mapped to its owning process
 * through ProcProcesses.
 */
#include "platform/linux/pulse_sessions.hpp"

#include <algorithm>
#include <charconv>

#include "platform/linux/proc_processes.hpp"
#include "platform/linux/pulse_query.hpp"

namespace tarnix {

std::optional<std::uint32_t> parse_client_pid(std::string_view text) {
  // More than 10 digits can never fit in u32, and 10 digits always fit in u64, so from_chars
  // cannot overflow here. Leading zeros pass, so "007" gives 7, while "0" and "4294967296" are
  // refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> stream_owner_pid(const char* claimed_pid, const char* binary) {
  if (!claimed_pid) return std::nullopt;
  const auto claimed = parse_client_pid(claimed_pid);
  if (!claimed) return std::nullopt;
  std::optional<std::string> program;
  if (binary) program = binary;
  return ProcProcesses().stream_owner(*claimed, program);
}

Result<std::vector<std::uint32_t>> PulseSessions::active_capture_pids(
    const std::function<void(std::size_t, const Error&)>&) {
  // The sound server has no failure per microphone: one answer lists every stream.
  auto query = pulse::Query::connect(pulse::QUERY_LIMIT);
  if (!query) return query.error().context("could not reach the audio devices");
  auto sources = (*query)->sources();
  if (!sources) return sources.error().context("could not list the microphones");
  auto outputs = (*query)->source_outputs();
  if (!outputs) return outputs.error().context("could not list the microphones");

  // Sorting both lists by index fixes the order of the result: pids come out by source, then by
  // stream, each at its first appearance.
  std::sort(sources->begin(), sources->end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  std::sort(outputs->begin(), outputs->end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<std::uint32_t> pids;
  for (const pulse::SourceInfo& source : *sources) {
    if (source.monitor) continue;
    for (const pulse::SourceOutputInfo& out : *outputs) {
      if (out.source != source.index || out.corked || !out.process_id) continue;
      const auto pid = stream_owner_pid(out.process_id->c_str(),
                                        out.process_binary ? out.process_binary->c_str() : nullptr);
      // A process with two streams, or recording from two microphones, is listed once.
      if (pid && std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
    }
  }
  return pids;
}

}  // namespace tarnix
