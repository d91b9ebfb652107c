// Costs of the desktop's pure rules: the icon (drawn when the tray's state changes), the tray menu (rebuilt
// every second while listening), a local page (filled on every request). The page fill is set beside a
// reference that replaces the placeholders one after another over the whole text.
#include <benchmark/benchmark.h>

#include <string>

#include "core/icon.hpp"
#include "core/local_pages.hpp"
#include "core/page_sources.hpp"
#include "core/state.hpp"
#include "core/tray_menu.hpp"

namespace {

using namespace tarnix;

PageStatus sample_status() {
  PageStatus status;
  status.account = "acme";
  status.accounts = {"acme", "beta-corp", "meet.corp.example.com"};
  status.app = "https://acme.example";
  return status;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void BM_DrawStatusIcon(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(draw_status_icon(3));
}
BENCHMARK(BM_DrawStatusIcon);

void BM_StatusIconPng(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(status_icon_png(1));
}
BENCHMARK(BM_StatusIconPng);

void BM_BuildMenuListening(benchmark::State& state) {
  CoreState s;
  s.account = "acme";
  s.account_names = {"acme", "beta"};
  s.token = "t";
  s.connection = ConnectionStatus::Ready;
  s.language = "en";
  s.projects = {{"p1", "Sales"}, {"p2", "Research"}};
  s.project_id = "p1";
  s.microphones = {"USB Mic", "Built-in"};
  s.calls = {{"zoom", "zoom.exe", std::nullopt, 10}};
  Listening l;
  l.app = "zoom";
  l.call = s.calls[0];
  l.capturing = {true, true, true};
  s.listening = l;
  std::uint64_t now = 1'000'000;
  for (auto _ : state) benchmark::DoNotOptimize(build_menu(s, now += 1000));
}
BENCHMARK(BM_BuildMenuListening);

void BM_PageHtmlJoin(benchmark::State& state) {
  const PageStatus status = sample_status();
  for (auto _ : state) benchmark::DoNotOptimize(page_html("/join", status));
}
BENCHMARK(BM_PageHtmlJoin);

// Reference: the placeholders replaced one after another, each over the whole page.
void BM_PageHtmlJoinSequentialReference(benchmark::State& state) {
  const PageStatus status = sample_status();
  for (auto _ : state) {
    std::string json = page_status_json(status);
    replace_all(json, "<", "\\u003c");
    std::string page(page_sources::JOIN_PAGE);
    replace_all(page, "__LOOK__", page_sources::LOOK);
    replace_all(page, "__LOGO__", page_sources::LOGO);
    replace_all(page, "__DOMAIN__", "velmora.example");
    replace_all(page, "__JOIN__", "true");
    replace_all(page, "__STATUS__", json);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PageHtmlJoinSequentialReference);

}  // namespace

BENCHMARK_MAIN();
