// Paths resolved on every preview and merge request, and the JSON writer used by every file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"

namespace {

using namespace kestan;

void BM_ResolveAudioPathByName(benchmark::State& state) {
    auto dir = platform::make_private_temp_dir("kestan-bench-");
    std::filesystem::create_directories(*dir / "recordings");
    std::ofstream(*dir / "recordings" / "frag.wav") << "x";
    ::setenv("KESTAN_DATA_DIR", dir->c_str(), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            core::resolve_audio_path(core::data_root_from_environment(), "/moved/elsewhere/frag.m4a"));
    }
    std::filesystem::remove_all(*dir);
}
BENCHMARK(BM_ResolveAudioPathByName);

void BM_DumpPrettySettings(benchmark::State& state) {
    core::json j = {{"silence_stop_min_sec", 10},     {"silence_stop_max_sec", 120},
                    {"sensitivity", "medium"},        {"recording_retention_days", 15},
                    {"hotwords", {"甲", "乙", "丙"}}, {"sensitivity_ratios", {{"low", 5.0}, {"medium", 3.0}}}};
    for (auto _ : state) benchmark::DoNotOptimize(core::dump_pretty(j));
}
BENCHMARK(BM_DumpPrettySettings);

}  // namespace
