// Cost of the text rules on names as they come: folding and comparing an ASCII export name, a
// Chinese folder name with Latin codes, and a mixed name that needs full case folding. Each
// should stay well under a microsecond for names of this length.

#include <benchmark/benchmark.h>

#include <string>

#include "common/text.hpp"

namespace {

const std::string ASCII_NAME = "EP01_SC03_Handoff-Export__final.MP4";
const std::string CHINESE_NAME = "第一集_镜头03_剪映导出_EP01_SC03.mp4";
const std::string MIXED_NAME = "Straße_ΣΊΣΥΦΟΣ_ﬁnal_Ärger_镜头.MOV";

void BM_FoldCase(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(tsly::fold_case(text));
}
BENCHMARK_CAPTURE(BM_FoldCase, ascii, ASCII_NAME);
BENCHMARK_CAPTURE(BM_FoldCase, chinese, CHINESE_NAME);
BENCHMARK_CAPTURE(BM_FoldCase, mixed, MIXED_NAME);

void BM_UpperCase(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(tsly::upper_case(text));
}
BENCHMARK_CAPTURE(BM_UpperCase, mixed, MIXED_NAME);

void BM_EqualIgnoringCase(benchmark::State& state, const std::string& text) {
  const std::string other = tsly::upper_case(text);
  for (auto _ : state) benchmark::DoNotOptimize(tsly::equal_ignoring_case(text, other));
}
BENCHMARK_CAPTURE(BM_EqualIgnoringCase, chinese, CHINESE_NAME);
BENCHMARK_CAPTURE(BM_EqualIgnoringCase, mixed, MIXED_NAME);

void BM_TrimWhiteSpace(benchmark::State& state) {
  const std::string text = "\u3000 " + CHINESE_NAME + " \t\u3000";
  for (auto _ : state) benchmark::DoNotOptimize(tsly::trim_white_space(text));
}
BENCHMARK(BM_TrimWhiteSpace);

}  // namespace

BENCHMARK_MAIN();
