/*
 * Finds the calls going on. find_calls takes the processes recording from a microphone and drops
 * this program's own chain with descends_from. It raises each remaining process to its app's top
 * process with climb_to_top, gathers that app's windows through process_tree_pids, and lets
 * choose_call_window pick the one whose title names the call. Each top process gives at most one
 * DetectedCall, and only when the classifier recognises it. list_calls_now wraps find_calls and
 * turns a failure into an empty list.
 */
#include "capture/call_detection.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "base/log.hpp"
#include "core/call_apps.hpp"

namespace tarnix {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  // The four-iterator form returns false for different lengths, and only ASCII letters are folded.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Whether a child process belongs to its parent's app.
bool same_app(std::string_view child, std::string_view parent) {
  if (ascii_iequal(child, parent)) return true;
  // An embedded web-view child always joins its parent, whatever the parent is.
  if (ascii_iequal(child, "msedgewebview2.exe")) return true;
  const auto a = classify_call_app(child, std::nullopt);
  const auto b = classify_call_app(parent, std::nullopt);
  // Classified with no title. Two processes both classed as "browser" are joined only when their
  // names match.
  return a && b && *a == *b && *a != "browser";
}

}  // namespace

bool descends_from(const ProcessSnapshot& snapshot, std::uint32_t pid, std::uint32_t own) {
  std::uint32_t id = pid;
  // Walks at most PROCESS_CHAIN_MAX ids, and a missing entry, a parent of 0 or a self-parent end
  // the walk with false. For example, 300 → 200 → 100 with own 100 gives true.
  for (std::size_t n = 0; n < PROCESS_CHAIN_MAX; ++n) {
    if (id == own) return true;
    const auto it = snapshot.find(id);
    if (it == snapshot.end()) return false;
    const std::uint32_t parent = it->second.parent;
    if (parent == 0 || parent == id) return false;
    id = parent;
  }
  return false;
}

std::uint32_t climb_to_top(const ProcessSnapshot& snapshot, std::uint32_t pid,
                           const CreationTime& creation_time) {
  std::uint32_t current = pid;
  for (std::size_t step = 0; step < PROCESS_CHAIN_MAX; ++step) {
    const auto child = snapshot.find(current);
    if (child == snapshot.end()) break;
    const std::uint32_t parent_id = child->second.parent;
    // Each step needs both entries, a real parent and the same app. The result is the last process
    // that passed, which is pid itself when no step does.
    if (parent_id == 0 || parent_id == current) break;
    const auto parent = snapshot.find(parent_id);
    if (parent == snapshot.end()) break;
    if (!same_app(child->second.exe, parent->second.exe)) break;
    // A parent younger than its child is another process that got a reused id.
    const auto child_time = creation_time(current);
    const auto parent_time = creation_time(parent_id);
    // An unknown creation time on either side skips the age check, and the climb goes on.
    if (child_time && parent_time && *parent_time > *child_time) break;
    current = parent_id;
  }
  return current;
}

std::unordered_set<std::uint32_t> process_tree_pids(const ProcessSnapshot& snapshot, std::uint32_t root) {
  std::unordered_set<std::uint32_t> tree{root};
  const auto top = snapshot.find(root);
  if (top == snapshot.end()) return tree;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& [pid, entry] : snapshot) {
    // Self-parented entries are left out so that no process is listed as its own child.
    if (entry.parent != pid) children[entry.parent].push_back(pid);
  }
  std::deque<std::uint32_t> work{root};
  while (!work.empty()) {
    const std::uint32_t id = work.front();
    work.pop_front();
    const auto kids = children.find(id);
    if (kids == children.end()) continue;
    for (const std::uint32_t kid : kids->second) {
      const auto entry = snapshot.find(kid);
      // A child with another executable is neither added nor expanded, so its descendants are cut
      // off even when they match the root.
      if (entry == snapshot.end() || !ascii_iequal(entry->second.exe, top->second.exe)) continue;
      // insert reports only new ids, which also stops a parent loop in the snapshot from
      // repeating.
      if (tree.insert(kid).second) work.push_back(kid);
    }
  }
  return tree;
}

const WindowInfo* choose_call_window(const std::vector<const WindowInfo*>& windows,
                                     std::string_view top_exe) {
  auto best_of = [](const std::vector<const WindowInfo*>& among) -> const WindowInfo* {
    const WindowInfo* best = nullptr;
    for (const WindowInfo* w : among) {
      // The later of two equal keys wins.
      if (!best || std::pair(!w->minimized, w->area) >= std::pair(!best->minimized, best->area)) best = w;
    }
    return best;
  };
  std::vector<const WindowInfo*> candidates;
  for (const WindowInfo* w : windows) {
    const auto app = classify_call_app(top_exe, w->title);
    // The title goes to the classifier here, so a window showing a meeting makes its process a
    // candidate; browser matches are ignored.
    if (app && *app != "browser") candidates.push_back(w);
  }
  if (!candidates.empty()) return best_of(candidates);
  // With no candidate, a single window is returned as it is and several are ranked by best_of; an
  // empty list gives null.
  if (windows.size() == 1) return windows.front();
  return best_of(windows);
}

std::string_view call_app_display_name(std::string_view app_id) {
  return app_label(app_id);
}

Result<std::vector<DetectedCall>> find_calls(SessionSource& sessions, ProcessSource& processes,
                                             WindowSource& windows) {
  auto pids = sessions.active_capture_pids([](std::size_t index, const Error& e) {
    log_debug(LOG_DETECT, "Could not ask microphone {} who is using it: {}", index, e);
  });
  if (!pids) return pids.error();
  std::vector<DetectedCall> calls;
  // When no process uses a microphone, no snapshot is taken at all.
  if (pids->empty()) return calls;

  auto snapshot = processes.snapshot();
  if (!snapshot) return snapshot.error();
  // The client's process id is only a hint: a process the snapshot missed is looked up once more, and
  // dropped when it does not exist.
  for (const std::uint32_t pid : *pids) {
    if (snapshot->contains(pid)) continue;
    auto name = processes.image_name(pid);
    // The hint gets parent 0, so a climb stops at it and its tree is the process alone.
    if (name && !name->empty()) (*snapshot)[pid] = ProcessEntry{std::move(*name), 0};
  }
  const std::vector<WindowInfo> all_windows = windows.list_windows();
  const std::uint32_t own = processes.own_pid();
  const CreationTime creation_time = [&](std::uint32_t pid) { return processes.creation_time(pid); };

  for (const std::uint32_t pid : *pids) {
    if (descends_from(*snapshot, pid, own)) continue;
    const std::uint32_t top = climb_to_top(*snapshot, pid, creation_time);
    // A chain that climbs up to this program is dropped as well.
    if (top == own) continue;
    // Several recording processes of one app share a top process and give a single call.
    if (std::any_of(calls.begin(), calls.end(), [&](const DetectedCall& c) { return c.pid == top; }))
      continue;
    const auto entry = snapshot->find(top);
    if (entry == snapshot->end()) continue;

    const auto tree = process_tree_pids(*snapshot, top);
    std::vector<const WindowInfo*> tree_windows;
    for (const WindowInfo& w : all_windows) {
      if (tree.contains(w.pid)) tree_windows.push_back(&w);
    }
    const WindowInfo* window = choose_call_window(tree_windows, entry->second.exe);
    std::optional<std::string> title;
    if (window) title = window->title;
    const auto app = classify_call_app(entry->second.exe, title);
    // An app the classifier does not recognise gives no call.
    if (!app) continue;
    calls.push_back(DetectedCall{std::string(*app), entry->second.exe, std::move(title), top});
  }
  return calls;
}

std::vector<DetectedCall> list_calls_now(SessionSource& sessions, ProcessSource& processes,
                                         WindowSource& windows) {
  auto calls = find_calls(sessions, processes, windows);
  if (!calls) {
    log_debug(LOG_DETECT, "Could not look for calls: {}", calls.error());
    return {};
  }
  return std::move(calls.value());
}

}  // namespace tarnix
