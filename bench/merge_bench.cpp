// Peak memory of merging one hour of recorded fragments into a session file: the merge streams
// blocks, so its growth should stay far below the 115 MB the hour occupies as 16-bit samples.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"
#include "recording/session_merge.hpp"
#include "recording/wav.hpp"

namespace {

using namespace kestan;
namespace fs = std::filesystem;

// Stands in for the encoder: the AAC run is another process and not the merge's memory. The
// samples fed to it are dropped as they come.
class StubEncoder final : public platform::ProcessRunner {
public:
    std::expected<platform::ProcessResult, std::string> run(const std::string&,
                                                            const std::vector<std::string>& args) override {
        write_output(args);
        platform::ProcessResult r;
        r.exit_code = 0;
        return r;
    }
    std::expected<std::unique_ptr<platform::FedProcess>, std::string> start_fed(
        const std::string&, const std::vector<std::string>& args) override {
        return std::make_unique<Sink>(args);
    }

private:
    static void write_output(const std::vector<std::string>& args) {
        std::string out = args.back();
        if (out.rfind("file:", 0) == 0) out = out.substr(5);
        std::ofstream(out, std::ios::binary) << std::string(64, 'm');
    }
    struct Sink final : platform::FedProcess {
        explicit Sink(std::vector<std::string> a) : args(std::move(a)) {}
        std::expected<void, std::string> write(std::span<const char>) override { return {}; }
        platform::ProcessResult finish() override {
            write_output(args);
            platform::ProcessResult r;
            r.exit_code = 0;
            return r;
        }
        std::vector<std::string> args;
    };
};

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
    }
    return -1;
}

// A fragment written in blocks, so setting up does not raise the high-water mark itself.
void write_fragment(const fs::path& p, std::uint32_t seconds) {
    const std::uint32_t frames = seconds * recording::kFragmentRate;
    auto h = recording::wav_header(frames, recording::kFragmentRate, 1);
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(h.data()), h.size());
    std::vector<std::int16_t> block(recording::kFragmentRate);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
    for (std::uint32_t s = 0; s < seconds; ++s) {
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    }
}

void BM_MergeOneHourOfFragments(benchmark::State& state) {
    auto dir = platform::make_private_temp_dir("kestan-bench-");
    ::setenv("KESTAN_DATA_DIR", dir->c_str(), 1);
    fs::create_directories(*dir / "recordings");
    if (!core::prepare_database(core::data_root_from_environment())) {
        state.SkipWithError("database");
        return;
    }
    auto db = core::open_db(core::data_root_from_environment());
    const double t0 = 1'700'000'000.0;
    (void)db->exec("BEGIN;");
    for (int f = 0; f < 6; ++f) {  // six 600 s fragments back to back
        fs::path wav = *dir / "recordings" / ("rec_" + std::to_string(f) + ".wav");
        write_fragment(wav, 600);
        for (int s = 0; s < 600; ++s) {
            (void)core::insert_volume_row(*db, t0 + f * 600 + s, 0.1, true, wav.string());
        }
    }
    (void)db->exec("COMMIT;");
    auto id = core::insert_session(*db, "bench", t0, t0 + 3600);

    StubEncoder encoder;
    long growth_kb = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        const long before = status_kb("VmRSS:");
        auto r = recording::merge_session_audio(core::data_root_from_environment(), *id, t0, t0 + 3600, encoder,
                                                platform::system_clock());
        benchmark::DoNotOptimize(r);
        growth_kb = std::max(growth_kb, status_kb("VmHWM:") - before);
        if (r.outcome != recording::MergeOutcome::Succeeded) state.SkipWithError(r.detail.c_str());
    }
    state.counters["peak_growth_MB"] = static_cast<double>(growth_kb) / 1024.0;
    state.counters["audio_MB"] = 3600.0 * recording::kFragmentRate * 2 / (1024.0 * 1024.0);
    fs::remove_all(*dir);
}
BENCHMARK(BM_MergeOneHourOfFragments)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
