// The agent's stdout decoder: a stream of 1 KiB "message_update" lines fed in
// 16,384-byte reads (the pump's read size) through LfJsonDecoder::push,
// against parsing the same lines one by one with the JSON parser alone. The
// ratio of the two byte rates is the decoder's cost over bare parsing.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agent_runtime/rpc.hpp"

namespace {

constexpr std::size_t kLineBytes = 1024;
constexpr std::size_t kLines = 4096;
constexpr std::size_t kReadBytes = 16 * 1024;

// One line of about kLineBytes, line feed included.
std::string message_update_line(std::size_t n) {
  nlohmann::json frame = {{"type", "message_update"},
                          {"assistantMessageEvent", {{"type", "text_delta"}, {"contentIndex", 0}, {"delta", "x"}}},
                          {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", ""}}}}}},
                          {"n", n}};
  std::string base = frame.dump();
  frame["message"]["content"][0]["text"] = std::string(kLineBytes - 1 - base.size(), 'a');
  return frame.dump() + "\n";
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kLines; ++i) out.push_back(message_update_line(i));
    return out;
  }();
  return all;
}

const std::string& stream() {
  static const std::string joined = [] {
    std::string out;
    for (const auto& line : lines()) out += line;
    return out;
  }();
  return joined;
}

void BM_DecoderPush(benchmark::State& state) {
  const std::string& bytes = stream();
  for (auto _ : state) {
    orvane::agent_runtime::rpc::LfJsonDecoder decoder(orvane::agent_runtime::rpc::kMaxFrameBytes);
    std::size_t frames = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kReadBytes) {
      auto decoded = decoder.push(std::string_view(bytes).substr(at, kReadBytes));
      frames += decoded->size();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecoderPush);

void BM_ParseLinesAlone(benchmark::State& state) {
  const auto& all = lines();
  for (auto _ : state) {
    std::size_t frames = 0;
    for (const auto& line : all) {
      auto value = nlohmann::json::parse(line.data(), line.data() + line.size() - 1);
      frames += value.is_object();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}
BENCHMARK(BM_ParseLinesAlone);

}  // namespace
