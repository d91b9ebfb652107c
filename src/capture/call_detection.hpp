#pragma once
// Which calls are going on: the processes that record from a microphone, raised to the process that stands
// for their app, without this program and its descendants, named by their best window's title and
// classified by the core's call-app classifier.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/detected_call.hpp"
#include "platform/call_sources.hpp"

namespace tarnix {

// The most parent links followed in each walk up a process chain.
inline constexpr std::size_t PROCESS_CHAIN_MAX = 64;

inline constexpr std::string_view LOG_DETECT = "tarnix_desktop::platform::linux::detect";

using CreationTime = std::function<std::optional<std::uint64_t>(std::uint32_t)>;

// Never fails: a failure is logged at debug level and gives an empty list.
std::vector<DetectedCall> list_calls_now(SessionSource& sessions, ProcessSource& processes,
                                         WindowSource& windows);

// The same, with the failure given back.
Result<std::vector<DetectedCall>> find_calls(SessionSource& sessions, ProcessSource& processes,
                                             WindowSource& windows);

// Whether `own` is met walking up from `pid` (the id itself included), at most PROCESS_CHAIN_MAX ids.
bool descends_from(const ProcessSnapshot& snapshot, std::uint32_t pid, std::uint32_t own);

// The process that stands for the app of `pid`: parents are climbed while they are the same program (by
// executable name, an embedded web view's host, or the same non-browser call app) and not younger than
// the child.
std::uint32_t climb_to_top(const ProcessSnapshot& snapshot, std::uint32_t pid,
                           const CreationTime& creation_time);

// The root and its descendants of the same executable name, reached only through such processes.
std::unordered_set<std::uint32_t> process_tree_pids(const ProcessSnapshot& snapshot, std::uint32_t root);

// The window that names the call among the app's windows (in stacking order, top first): windows whose
// title shows a meeting are preferred; among those compared, a shown window beats a minimised one, then the
// larger wins, and on a tie the one further down the list.
const WindowInfo* choose_call_window(const std::vector<const WindowInfo*>& windows, std::string_view top_exe);

// The name shown for a call-app id ("Zoom", ..., "Computer audio"; "Call" for anything else).
std::string_view call_app_display_name(std::string_view app_id);

}  // namespace tarnix
