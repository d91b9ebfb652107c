// The wire protocol's speed beside Boost.JSON on the same texts: reading a typical "welcome" against
// boost::json::parse, and writing a 1920x1080 "capture" message against boost::json::serialize.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <variant>

#include "core/client_message.hpp"
#include "core/server_message.hpp"

namespace {

// The text holds eight projects, one name with a character outside ASCII, null members, a large
// integer and nested objects, so both readers pass over all of these shapes.
std::string welcome_text() {
  std::string projects;
  const char* names[] = {"Sales",
                         "Hiring",
                         "Product \u2013 roadmap",
                         "Customer calls",
                         "Board",
                         "Engineering sync",
                         "Marketing",
                         "Support escalations"};
  for (int i = 0; i < 8; ++i) {
    // A comma goes before every entry except the first, which keeps the array valid JSON.
    if (i) projects += ',';
    projects += R"({"id":"prj_)" + std::to_string(1000 + i) + R"(","name":")" + names[i] + R"("})";
  }
  return R"({"t":"welcome","user":{"id":"usr_7f3a9c","name":"Ana Souza"},"deviceId":"dev_5b21e0","projects":[)" +
         projects +
         R"(],"meeting":{"id":"mtg_88e1","projectId":"prj_1000","title":"Weekly pipeline review",)"
         R"("startedAt":1765700000000,"endedAt":null,"lines":214,"captures":17,"external":{"owner":)"
         R"({"id":"usr_2c41","name":"Bo Lindqvist"},"app":"zoom","device":"bo-macbook","capturing":)"
         R"({"mic":true,"system":true,"screen":false},"connected":true,"transcribing":{"ok":true,"problem":null}}},)"
         R"("lastProjectId":"prj_1000","web":"https://acme.velmora.example"})";
}

// Base64 of a 1920x1080 JPEG: about 3 MB of text.
std::string capture_data() {
  // The index x & 63 picks one of these 64 characters, so the text looks like base64 but decodes
  // to nothing meaningful.
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data(3'000'000, 'A');
  // This is a xorshift generator with a fixed seed, so every run builds the same text. The seed
  // must not be zero, since zero would stay zero.
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = ALPHABET[x & 63];
  }
  return data;
}

void BM_ReadWelcome(benchmark::State& state) {
  const std::string text = welcome_text();
  for (auto _ : state) {
    auto message = tarnix::read_server_message(text);
    benchmark::DoNotOptimize(message);
  }
  // The rate is in input bytes per second, which makes it directly comparable with the Boost line.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadWelcome);

void BM_ReadWelcome_BoostParse(benchmark::State& state) {
  const std::string text = welcome_text();
  for (auto _ : state) {
    auto value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadWelcome_BoostParse);

tarnix::ClientMessage capture_message() {
  // The message is built once, outside the timed loops, so building the 3 MB text is not measured.
  return {tarnix::ClientMessage::Capture{"image/jpeg", capture_data(), 1920, 1080}};
}

void BM_WriteCapture(benchmark::State& state) {
  const tarnix::ClientMessage message = capture_message();
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = tarnix::write_client_message(message);
    // std::get throws if the writer returns anything other than the text, and that ends the run.
    size = std::get<std::string>(text).size();
    benchmark::DoNotOptimize(text);
  }
  // Every iteration writes the same message, so the size of the last one stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteCapture);

void BM_WriteCapture_BoostSerialize(benchmark::State& state) {
  const tarnix::ClientMessage message = capture_message();
  const auto& capture = std::get<tarnix::ClientMessage::Capture>(message.kind);
  // The same members in the same order, held by Boost.JSON's own value.
  const boost::json::value value = {{"t", "capture"},
                                    {"mediaType", capture.media_type},
                                    {"data", capture.data},
                                    {"width", capture.width},
                                    {"height", capture.height}};
  std::size_t size = 0;
  // Only serialize is timed: the value was built before the loop, just as the message was for the
  // other side.
  for (auto _ : state) {
    std::string text = boost::json::serialize(value);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteCapture_BoostSerialize);

}  // namespace

BENCHMARK_MAIN();
