#pragma once
#include "platform/call_sources.hpp"

namespace tarnix {

// Who records from a microphone: the running (uncorked) source-outputs of every source that is not the
// monitor of an output, by the process that owns them (stream_owner_pid). Loopback recorders of the
// speakers and the program's own monitor streams therefore never count.
class PulseSessions final : public SessionSource {
 public:
  Result<std::vector<std::uint32_t>> active_capture_pids(
      const std::function<void(std::size_t, const Error&)>& endpoint_failed) override;
};

// A client's process id property read strictly: decimal digits only, within u32, above 0.
std::optional<std::uint32_t> parse_client_pid(std::string_view text);

// The process that owns a stream, from its client's process id and program name (the properties
// application.process.id and application.process.binary): the id of a sandboxed app's own pid namespace
// becomes its process here (ProcProcesses::stream_owner). None without a valid process id.
std::optional<std::uint32_t> stream_owner_pid(const char* claimed_pid, const char* binary);

}  // namespace tarnix
