// tarnix-family-memory PID...: the memory a group of processes occupies on its own, for the memory script.
//
// PSS shares each page among every process that maps it, so a program's PSS drops while other programs
// that use the same libraries run. Here a page counts only among the given processes: each prints the
// pages it maps, every page divided by how many of the group's mappings hold it ("own PSS"), and the total
// is every physical page the group maps, once. Reads /proc/PID/pagemap, whose page numbers only root (or
// CAP_SYS_ADMIN) sees; without them it says so and ends with 1.
//
// Output, one line per process and a last one: "PID KB" ... "total KB".
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace {

constexpr std::uint64_t PRESENT = 1ull << 63;
constexpr std::uint64_t FRAME_MASK = (1ull << 55) - 1;

// The physical page of every resident page the process maps (one entry per mapping of a page).
bool resident_frames(int pid, std::vector<std::uint64_t>& frames, std::uint64_t page_size) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  const int pagemap = ::open(fmt::format("/proc/{}/pagemap", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || pagemap < 0) {
    if (pagemap >= 0) ::close(pagemap);
    return false;
  }
  std::string line;
  std::vector<std::uint64_t> entries;
  while (std::getline(maps, line)) {
    std::uint64_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2 || end <= start) continue;
    // The kernel's own pages of the process (vsyscall) have no entries.
    if (line.find("[vsyscall]") != std::string::npos) continue;
    const std::uint64_t pages = (end - start) / page_size;
    entries.resize(pages);
    const ssize_t got = ::pread(pagemap, entries.data(), pages * sizeof(std::uint64_t),
                                static_cast<off_t>(start / page_size * sizeof(std::uint64_t)));
    if (got < 0) continue;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(std::uint64_t); ++i) {
      if (entries[i] & PRESENT) frames.push_back(entries[i] & FRAME_MASK);
    }
  }
  ::close(pagemap);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: tarnix-family-memory PID...\n", stderr);
    return 2;
  }
  const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<int> pids;
  std::vector<std::vector<std::uint64_t>> frames;
  std::unordered_map<std::uint64_t, std::uint32_t> mappings;
  for (int i = 1; i < argc; ++i) {
    const int pid = std::atoi(argv[i]);
    std::vector<std::uint64_t> own;
    if (!resident_frames(pid, own, page_size)) continue;  // ended meanwhile
    for (std::uint64_t frame : own) ++mappings[frame];
    pids.push_back(pid);
    frames.push_back(std::move(own));
  }
  bool numbered = false;
  for (const auto& own : frames) {
    for (std::uint64_t frame : own) numbered = numbered || frame != 0;
  }
  if (!numbered && !frames.empty()) {
    std::fputs("tarnix-family-memory: the page numbers are hidden (run as root)\n", stderr);
    return 1;
  }
  for (std::size_t p = 0; p < pids.size(); ++p) {
    double pages = 0;
    for (std::uint64_t frame : frames[p]) pages += 1.0 / mappings[frame];
    std::printf("%d %.0f\n", pids[p], pages * static_cast<double>(page_size) / 1024);
  }
  std::printf("total %llu\n", static_cast<unsigned long long>(mappings.size() * page_size / 1024));
  return 0;
}
