// Making the session of one recorded hour with the real ffmpeg, against one ffmpeg run that does
// the same audio work on its own: the concat demuxer decodes the same 30 AAC fragments and
// encodes one m4a with the merge's codec and bit rate. Both run side by side, alternating, so a
// busy machine slows both alike; the figures are the medians.
// KESTAN_BENCH_ROUNDS=N sets the number of rounds (3 when unset).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "recording/session_merge.hpp"
#include "recording/wav.hpp"

namespace {

using namespace kestan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFragments = 30;
constexpr int kFragmentSeconds = 120;
constexpr double kT0 = 1'700'000'000.0;

// One 120 s fragment as the recorder leaves it, encoded once and kept between runs: a tone
// that glides, under noise, so the encoder has real work.
fs::path cached_fragment() {
    const fs::path dir = platform::temp_dir() / "kestan-merge-ffmpeg-bench";
    const fs::path m4a = dir / "fragment_120s_16k.m4a";
    std::error_code ec;
    if (fs::is_regular_file(m4a, ec) && fs::file_size(m4a, ec) > 1000) return m4a;
    fs::create_directories(dir, ec);
    const fs::path wav = dir / "fragment.wav";
    std::vector<std::int16_t> s(static_cast<std::size_t>(kFragmentSeconds) * recording::kFragmentRate);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / recording::kFragmentRate;
        noise = noise * 1664525u + 1013904223u;
        const double n = (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 0.1;
        const double v = 0.3 * std::sin(2 * M_PI * (220.0 + 40.0 * std::sin(t * 0.5)) * t) + n;
        s[i] = recording::float_to_i16(static_cast<float>(v));
    }
    if (!recording::write_wav_file(wav, s, recording::kFragmentRate)) return {};
    platform::SpawnProcessRunner runner;
    auto r = runner.run("ffmpeg", {"-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i", wav.string(), "-c:a",
                                   "aac", "-b:a", "64k", "-f", "mp4", m4a.string()});
    fs::remove(wav, ec);
    if (!r || !r->success()) return {};
    return m4a;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double probe_seconds(const fs::path& p) {
    auto d = recording::audio_duration(p);
    return d ? *d : -1.0;
}

void BM_MergeHourAgainstOneFfmpegRun(benchmark::State& state) {
    platform::SpawnProcessRunner runner;
    auto probe = runner.run("ffmpeg", {"-version"});
    if (!probe || !probe->success()) {
        state.SkipWithError("ffmpeg is not on PATH");
        return;
    }
    const fs::path source = cached_fragment();
    if (source.empty()) {
        state.SkipWithError("cannot make the fragment");
        return;
    }
    auto dir = platform::make_private_temp_dir("kestan-bench-");
    ::setenv("KESTAN_DATA_DIR", dir->c_str(), 1);
    const fs::path recordings = *dir / "recordings";
    fs::create_directories(recordings);
    if (!core::prepare_database(core::data_root_from_environment())) {
        state.SkipWithError("database");
        return;
    }
    auto db = core::open_db(core::data_root_from_environment());
    std::string concat_list;
    (void)db->exec("BEGIN;");
    for (int f = 0; f < kFragments; ++f) {
        const fs::path m4a = recordings / ("rec_" + std::to_string(f) + ".m4a");
        fs::copy_file(source, m4a, fs::copy_options::overwrite_existing);
        concat_list += "file '" + m4a.string() + "'\n";
        for (int s = 0; s < kFragmentSeconds; ++s) {
            (void)core::insert_volume_row(*db, kT0 + f * kFragmentSeconds + s, 0.1, true, m4a.string());
        }
    }
    (void)db->exec("COMMIT;");
    const double end = kT0 + kFragments * kFragmentSeconds;
    const fs::path list = *dir / "concat.txt";
    std::ofstream(list) << concat_list;
    const fs::path plain_out = *dir / "plain.m4a";

    int rounds = 3;
    if (const char* r = std::getenv("KESTAN_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
    std::vector<double> merge_s, ffmpeg_s, ratios;
    double merged_len = 0, plain_len = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            auto run_merge = [&] {
                auto id = core::insert_session(*db, "bench", kT0, end);
                const auto t = Clock::now();
                auto r = recording::merge_session_audio(core::data_root_from_environment(), *id, kT0, end);
                const double s = seconds_since(t);
                if (r.outcome != recording::MergeOutcome::Succeeded) state.SkipWithError(r.detail.c_str());
                merged_len = probe_seconds(r.detail);
                fs::remove(r.detail);
                return s;
            };
            auto run_plain = [&] {
                const auto t = Clock::now();
                auto r = runner.run("ffmpeg", {"-nostdin",
                                               "-y",
                                               "-hide_banner",
                                               "-loglevel",
                                               "error",
                                               "-f",
                                               "concat",
                                               "-safe",
                                               "0",
                                               "-i",
                                               list.string(),
                                               "-vn",
                                               "-ac",
                                               "1",
                                               "-ar",
                                               "16000",
                                               "-c:a",
                                               "aac",
                                               "-b:a",
                                               "64k",
                                               "-f",
                                               "mp4",
                                               plain_out.string()});
                const double s = seconds_since(t);
                if (!r || !r->success()) state.SkipWithError("the plain ffmpeg run failed");
                plain_len = probe_seconds(plain_out);
                return s;
            };
            double m = 0, p = 0;
            if (round % 2 == 0) {
                m = run_merge();
                p = run_plain();
            } else {
                p = run_plain();
                m = run_merge();
            }
            merge_s.push_back(m);
            ffmpeg_s.push_back(p);
            ratios.push_back(m / p);
            std::fprintf(stderr, "round %d: merge %.2f s, ffmpeg %.2f s, ratio %.2f\n", round + 1, m, p, m / p);
        }
    }
    state.counters["merge_s"] = median(merge_s);
    state.counters["ffmpeg_s"] = median(ffmpeg_s);
    state.counters["ratio"] = median(ratios);
    state.counters["merged_len_s"] = merged_len;
    state.counters["ffmpeg_len_s"] = plain_len;
    fs::remove_all(*dir);
}
BENCHMARK(BM_MergeHourAgainstOneFfmpegRun)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
