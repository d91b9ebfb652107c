#pragma once
// The names of this process's threads now, as the system shows them (at most 15 bytes each).
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace tarnix::testing {

inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

}  // namespace tarnix::testing
