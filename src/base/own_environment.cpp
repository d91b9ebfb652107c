/*
 * Notes the names of the variables the program set for itself, then filters them out again when
 * building the environment for started programs. Both calls share one list under a lock.
 */
#include "base/own_environment.hpp"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace tarnix {
namespace {

struct OwnNames {
  std::mutex mutex;
  std::vector<std::string> names;
};

OwnNames& own_names() {
  // Allocated and never freed, so the list outlives static destruction.
  static auto* names = new OwnNames;
  return *names;
}

}  // namespace

void set_own_environment(std::string_view name, std::string_view value) {
  const std::string key(name);
  // A name the user already set is neither overwritten nor noted, so children keep it.
  if (std::getenv(key.c_str()) != nullptr) return;
  if (::setenv(key.c_str(), std::string(value).c_str(), 0) != 0) return;
  OwnNames& own = own_names();
  std::lock_guard lock(own.mutex);
  own.names.push_back(key);
}

std::vector<std::string> environment_for_children() {
  std::vector<std::string> names;
  {
    OwnNames& own = own_names();
    std::lock_guard lock(own.mutex);
    names = own.names;
  }
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The name is the text before the first '='; an entry with no '=' counts whole as its name.
    const std::string_view name = text.substr(0, text.find('='));
    bool own = false;
    for (const std::string& n : names) own = own || n == name;
    if (!own) out.emplace_back(text);
  }
  return out;
}

}  // namespace tarnix
