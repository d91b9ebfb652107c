// The memory that reading one server message takes, against the size of its text, beside boost::json::parse
// of the same text. Every allocation of this program is counted; a run reports, per shape of message, the
// largest number of bytes held at once while the message was read (the text itself not counted) as
// "peak_bytes" and as a multiple of the text's size, "peak_per_text_byte".
//
// The shapes: a typical "welcome"; and, at the 1 MiB limit of an incoming message, the worst a server can
// send: nothing but small values, a projects list of tiny projects (read into records the app keeps), one
// long text, and containers nested as deep as the reader allows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "core/server_message.hpp"

namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

void note_allocated(std::size_t size) {
  const std::size_t held = g_held.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

// Each block carries its size in front of it, so that a delete without a size is counted too.
constexpr std::size_t HEADER = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
  void* block = std::malloc(size + HEADER);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  note_allocated(size);
  return static_cast<char*>(block) + HEADER;
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - HEADER;
  g_held.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_new(size);
}
void* operator new[](std::size_t size) {
  return counted_new(size);
}
void operator delete(void* p) noexcept {
  counted_delete(p);
}
void operator delete[](void* p) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_delete(p);
}

namespace {

constexpr std::size_t LIMIT = std::size_t{1} << 20;  // the limit of an incoming message

std::string welcome() {
  std::string projects;
  for (int i = 0; i < 8; ++i) {
    if (i) projects += ',';
    projects +=
        R"({"id":"prj_)" + std::to_string(1000 + i) + R"(","name":"Project )" + std::to_string(i) + R"("})";
  }
  return R"({"t":"welcome","user":{"id":"usr_7f3a9c","name":"Ana Souza"},"deviceId":"dev_5b21e0","projects":[)" +
         projects +
         R"(],"meeting":{"id":"mtg_88e1","projectId":"prj_1000","title":"Weekly pipeline review",)"
         R"("startedAt":1765700000000,"lines":214,"captures":17},"lastProjectId":"prj_1000",)"
         R"("web":"https://acme.velmora.example"})";
}

std::string small_values() {
  std::string text = R"({"t":"pong","v":[0)";
  while (text.size() + 4 < LIMIT) text += ",0";
  return text + "]}";
}

std::string tiny_projects() {
  std::string text = R"({"t":"projects","projects":[["1",""])";
  while (text.size() + 12 < LIMIT) text += R"(,["1",""])";
  return text + "]}";
}

std::string long_text() {
  const std::string head = R"({"t":"agent","meetingId":"m","kind":"said","text":")";
  return head + std::string(LIMIT - head.size() - 2, 'x') + "\"}";
}

std::string nested() {
  return R"({"t":"pong","v":)" + std::string(126, '[') + std::string(126, ']') + "}";
}

template <class Read>
void measure(benchmark::State& state, const std::string& text, Read read) {
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_held.load();
    g_peak.store(before);
    {
      auto result = read(text);
      benchmark::DoNotOptimize(result);
    }
    peak = std::max(peak, g_peak.load() - before);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_text_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_ours(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  measure(state, text, [](const std::string& t) { return tarnix::read_server_message(t); });
}

void read_boost(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  boost::json::parse_options options;
  options.max_depth = 128;  // as deep as our reader goes (Boost's default stops at 32)
  measure(state, text, [&](const std::string& t) { return boost::json::parse(t, {}, options); });
}

}  // namespace

BENCHMARK_CAPTURE(read_ours, welcome, welcome);
BENCHMARK_CAPTURE(read_boost, welcome, welcome);
BENCHMARK_CAPTURE(read_ours, small_values_1MiB, small_values);
BENCHMARK_CAPTURE(read_boost, small_values_1MiB, small_values);
BENCHMARK_CAPTURE(read_ours, tiny_projects_1MiB, tiny_projects);
BENCHMARK_CAPTURE(read_boost, tiny_projects_1MiB, tiny_projects);
BENCHMARK_CAPTURE(read_ours, long_text_1MiB, long_text);
BENCHMARK_CAPTURE(read_boost, long_text_1MiB, long_text);
BENCHMARK_CAPTURE(read_ours, nested_126, nested);
BENCHMARK_CAPTURE(read_boost, nested_126, nested);
BENCHMARK_MAIN();
