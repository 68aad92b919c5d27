#include "recording/session_merge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "core/paths.hpp"
#include "fake_converter.hpp"
#include "platform/lock.hpp"
#include "recording/fragment_encoder.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::recording {
namespace {

using testing::CopyingConverter;
using namespace std::chrono_literals;

constexpr double T0 = 1'700'000'000.0;
constexpr std::uint32_t kRate = 1000;  // small files; the merge works at any rate
const auto kMergeTime = std::chrono::system_clock::time_point(1'800'000'000s);

// A fragment: samples at `rate` whose values tell fragment and position apart.
struct Fragment {
    std::string name;
    double ts0;         // first level row
    double seconds;     // length of the file
    std::int16_t base;  // sample k holds base + k % 500
    std::uint32_t rate = kRate;
    bool rows_recording = true;
    bool encoded = false;  // stored as ".m4a" (which the fake decoder turns back into the WAV)
};

std::int16_t sample_of(const Fragment& f, std::size_t k) { return static_cast<std::int16_t>(f.base + k % 500); }

class SessionMergeTest : public testing::TempEnvTest {
public:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
        auto db = core::open_db(root());
        ASSERT_TRUE(db.has_value());
        db_ = std::move(*db);
        fs::create_directories(recordings());
    }

    fs::path recordings() const { return data() / "recordings"; }
    fs::path sessions() const { return data() / "Sessions"; }

    // Writes the fragment as WAV but stores the ".m4a" path in the level rows, as the recorder
    // does when the encoding failed; one row per second of the file.
    std::string add_fragment(const Fragment& f) {
        std::vector<std::int16_t> s(static_cast<std::size_t>(f.seconds * f.rate));
        for (std::size_t k = 0; k < s.size(); ++k) s[k] = sample_of(f, k);
        EXPECT_TRUE(write_wav_file(recordings() / (f.name + ".wav"), s, f.rate).has_value());
        std::string stored = (recordings() / (f.name + ".m4a")).string();
        for (double t = f.ts0; t < f.ts0 + f.seconds; t += 1.0) {
            EXPECT_TRUE(core::insert_volume_row(db_, t, 0.1, f.rows_recording, stored).has_value());
        }
        if (f.encoded) fs::rename(recordings() / (f.name + ".wav"), stored);
        return stored;
    }

    std::int64_t add_session(double start, double end, const std::string& name = "周会") {
        auto id = core::insert_session(db_, name, start, end);
        EXPECT_TRUE(id.has_value());
        return *id;
    }

    core::SessionRow row(std::int64_t id) {
        auto r = core::load_session_row(db_, id);
        EXPECT_TRUE(r.has_value() && r->has_value());
        return **r;
    }

    MergeResult merge(std::int64_t id) {
        auto r = row(id);
        return merge_session_audio(root(), id, r.start_time, r.end_time, conv_.runner, clock_);
    }

    bool leftover_tmp() const {
        std::error_code ec;
        for (fs::directory_iterator it(sessions(), ec), e; !ec && it != e; it.increment(ec)) {
            if (it->path().string().ends_with("_tmp_merge.wav") || is_encode_temp(it->path())) return true;
        }
        return false;
    }

    core::DbConnection db_;
    CopyingConverter conv_;
    platform::ManualClock clock_{kMergeTime};
};

// A piece of the expected output: `count` samples of fragment `frag` from `from`, or silence.
struct Piece {
    int frag;  // -1: silence
    std::size_t from;
    std::size_t count;
};

struct AlignCase {
    const char* what;
    std::vector<Fragment> fragments;
    double start, end;
    std::vector<Piece> expected;
};

TEST_F(SessionMergeTest, FragmentsArePlacedOnTheTimelineWithSilenceInTheGaps) {
    const std::vector<AlignCase> cases = {
        {"fragment inside the range: leading and trailing silence",
         {{"a", T0 + 10, 5, 1000}},
         T0,
         T0 + 30,
         {{-1, 0, 10'000}, {0, 0, 5'000}, {-1, 0, 15'000}}},
        {"fragment that began before the range is cut at the start",
         {{"a", T0, 10, 1000}},
         T0 + 2.5,
         T0 + 8,
         {{0, 2'500, 5'500}}},
        {"two fragments with a 5 s gap",
         {{"a", T0, 3, 1000}, {"b", T0 + 8, 3, 3000}},
         T0,
         T0 + 11,
         {{0, 0, 3'000}, {-1, 0, 5'000}, {1, 0, 3'000}}},
        {"files are taken in time order, not name order",
         {{"a_late", T0 + 4, 2, 3000}, {"z_early", T0, 2, 1000}},
         T0,
         T0 + 6,
         {{1, 0, 2'000}, {-1, 0, 2'000}, {0, 0, 2'000}}},
        {"an overlap is appended whole, only gaps get silence",
         {{"a", T0, 4, 1000}, {"b", T0 + 3, 3, 3000}},
         T0,
         T0 + 6,
         {{0, 0, 4'000}, {1, 0, 3'000}}},
        {"fragment running past the end is cut at the end",
         {{"a", T0 + 1, 10, 1000}},
         T0,
         T0 + 4,
         {{-1, 0, 1'000}, {0, 0, 3'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)db_.exec("DELETE FROM volume_data; DELETE FROM recording_sessions;");
        for (const auto& f : c.fragments) add_fragment(f);
        auto id = add_session(c.start, c.end);

        auto r = merge(id);
        ASSERT_EQ(r.outcome, MergeOutcome::Succeeded) << r.detail;
        const fs::path out = sessions() / fmt::format("session_{}_1800000000.m4a", id);
        EXPECT_EQ(row(id).file_path, out.string());
        EXPECT_EQ(row(id).name, "周会");
        EXPECT_FALSE(leftover_tmp());

        std::vector<std::int16_t> want;
        for (const auto& p : c.expected) {
            for (std::size_t k = 0; k < p.count; ++k) {
                want.push_back(p.frag < 0 ? 0 : sample_of(c.fragments[p.frag], p.from + k));
            }
        }
        auto got = read_wav_mono(out);  // the fake encoder copies the WAV it is given
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->sample_rate, kRate);
        ASSERT_EQ(got->samples.size(), want.size());
        EXPECT_EQ(got->samples, want);
    }
}

TEST_F(SessionMergeTest, OutputSpansTheRangeAtTheFragmentRate) {
    add_fragment({"a", T0 + 1, 2, 100, 16000});
    auto id = add_session(T0, T0 + 4.5);
    ASSERT_EQ(merge(id).outcome, MergeOutcome::Succeeded);
    auto got = read_wav_mono(row(id).file_path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->sample_rate, 16000u);
    EXPECT_EQ(got->samples.size(), 72'000u);  // 4.5 s
}

TEST_F(SessionMergeTest, EncodedM4aSourcesAreDecodedAndTheirTemporaryFilesRemoved) {
    // An ".m4a" that exists is decoded (the fake decoder copies it back out as WAV).
    Fragment f{"enc", T0, 2, 700};
    std::string stored = add_fragment(f);
    fs::rename(recordings() / "enc.wav", stored);
    auto id = add_session(T0, T0 + 2);

    auto r = merge(id);
    ASSERT_EQ(r.outcome, MergeOutcome::Succeeded) << r.detail;
    auto got = read_wav_mono(row(id).file_path);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->samples.size(), 2000u);
    EXPECT_EQ(got->samples[1234], sample_of(f, 1234));

    bool decoded = false;
    for (const auto& c : conv_.runner.calls()) {
        if (c.args.size() > 1 && c.args[c.args.size() - 2] == "s16") {
            decoded = true;
            EXPECT_FALSE(fs::exists(fs::path(c.args.back().substr(5)).parent_path()));
        }
    }
    EXPECT_TRUE(decoded);
}

TEST_F(SessionMergeTest, AFragmentWhoseEncodingBrokeOffIsMergedFromItsWav) {
    // The recorder finished the fragment, but the encoder failed part-way (the disk filled
    // up): its WAV stays and the level rows name the m4a.
    Fragment f{"cut", T0, 2, 900};
    const fs::path m4a = add_fragment(f);
    conv_.encode_ok = false;
    FragmentEncoder::finish_now({recordings() / "cut.wav", m4a}, nullptr, conv_.runner);
    ASSERT_TRUE(fs::exists(recordings() / "cut.wav"));
    EXPECT_EQ(core::resolve_audio_path(root(), m4a.string()), fs::canonical(recordings() / "cut.wav"));

    conv_.encode_ok = true;
    auto id = add_session(T0, T0 + 2);
    auto r = merge(id);
    ASSERT_EQ(r.outcome, MergeOutcome::Succeeded) << r.detail;
    auto got = read_wav_mono(row(id).file_path);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->samples.size(), 2000u);
    EXPECT_EQ(got->samples[1500], sample_of(f, 1500));
}

// The merge as it was first written, kept as the reference for the samples: every source is
// read whole (an ".m4a" decoded on its own), and the pieces are appended to one list.
struct Reference {
    MergeOutcome outcome = MergeOutcome::NoData;
    std::string reason;
    std::vector<std::int16_t> samples;
    std::uint32_t rate = 0;
};

Reference reference_failure(std::string reason) {
    Reference r;
    r.outcome = MergeOutcome::Failed;
    r.reason = std::move(reason);
    return r;
}

Reference reference_merge(const core::DataRoot& root, core::DbConnection& db, double start, double end,
                          platform::ProcessRunner& runner) {
    Reference ref;
    auto rows = core::load_volume_rows(db, start, end);
    if (!rows) return reference_failure(rows.error());
    std::map<std::string, double> first;
    for (const auto& r : *rows) {
        if (!r.is_recording || !r.file_path || first.count(*r.file_path)) continue;
        auto ts = core::first_volume_timestamp(db, *r.file_path);
        if (ts && *ts) first[*r.file_path] = **ts;
    }
    std::vector<std::pair<std::string, double>> files(first.begin(), first.end());
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::optional<std::uint32_t> rate;
    double cursor = start;
    for (const auto& [stored, ts0] : files) {
        auto resolved = core::resolve_audio_path(root, stored);
        if (!resolved) continue;
        std::expected<DecodedAudio, std::string> audio;
        if (resolved->extension() == ".m4a") {
            auto decoder = find_decoder(runner);
            if (!decoder) return reference_failure(fmt::format("failed to decode {}", resolved->string()));
            auto tmp = m4a_to_wav_checked(*resolved, *decoder, runner);
            // A file the decoder calls damaged is left out; any other failure fails the merge.
            if (!tmp && tmp.error().fault == DecodeFault::Damaged) continue;
            if (!tmp) return reference_failure(fmt::format("failed to decode {}", resolved->string()));
            audio = read_wav_mono(tmp->path());
        } else {
            audio = read_wav_mono(*resolved);
        }
        if (!audio) return reference_failure(audio.error());
        if (!rate)
            rate = audio->sample_rate;
        else if (audio->sample_rate != *rate)
            return reference_failure(fmt::format("sample rate mismatch: {} != {}", audio->sample_rate, *rate));
        const double r = *rate;
        const double so = std::max(start - ts0, 0.0);
        const double eo = std::min(static_cast<double>(audio->samples.size()) / r, end - ts0);
        if (!(eo > so)) continue;
        if (ts0 + so > cursor)
            ref.samples.resize(ref.samples.size() + static_cast<std::size_t>((ts0 + so - cursor) * r));
        const auto a = static_cast<std::size_t>(so * r), b = static_cast<std::size_t>(eo * r);
        if (a < b && b <= audio->samples.size())
            ref.samples.insert(ref.samples.end(), audio->samples.begin() + a, audio->samples.begin() + b);
        cursor = std::max(cursor, ts0 + eo);
    }
    if (rate && end > cursor) ref.samples.resize(ref.samples.size() + static_cast<std::size_t>((end - cursor) * *rate));
    if (!rate || ref.samples.empty()) return {};
    ref.outcome = MergeOutcome::Succeeded;
    ref.rate = *rate;
    return ref;
}

struct SameSamplesCase {
    const char* what;
    std::vector<Fragment> fragments;
    double start, end;
    std::set<std::string> undecodable;
};

// Many encoded fragments: the decodes of consecutive files share decoder runs and run ahead of
// the merge, and the samples still come out in timeline order, as the reference has them.
std::vector<Fragment> hour_like_fragments() {
    std::vector<Fragment> out;
    double t = T0 - 1.5;  // the first began before the range
    for (int i = 0; i < 20; ++i) {
        const double seconds = 2.0 + (i % 3) * 0.75;
        out.push_back(
            {fmt::format("f{:02}", i), t, seconds, static_cast<std::int16_t>(1000 * (i + 1)), kRate, true, i % 5 != 3});
        // Gaps of various lengths, a fragment that starts inside the one before, two back to back.
        t += seconds + (i % 4 == 0 ? 1.25 : i % 4 == 1 ? -0.5 : i % 4 == 2 ? 0.0 : 3.0);
    }
    return out;
}

TEST_F(SessionMergeTest, MergedSamplesMatchTheReferenceMerge) {
    const auto many = hour_like_fragments();
    const double many_end = many.back().ts0 + many.back().seconds - 0.8;  // the last runs past the end
    const std::vector<SameSamplesCase> cases = {
        {"twenty encoded and plain fragments with gaps and overlaps", many, T0, many_end, {}},
        {"a fragment the decoder refuses as damaged in a shared decoder run is left out alone, its time silence",
         {{"a", T0, 2, 100, kRate, true, true},
          {"b", T0 + 2.5, 2, 2000, kRate, true, true},
          {"c", T0 + 5, 2, 4000, kRate, true, true},
          {"d", T0 + 7.25, 2, 6000, kRate, true, true}},
         T0,
         T0 + 10,
         {"c.m4a"}},
        {"the middle one of three damaged",
         {{"a", T0, 2, 100, kRate, true, true},
          {"b", T0 + 2, 2, 2000, kRate, true, true},
          {"c", T0 + 4, 2, 4000, kRate, true, true}},
         T0,
         T0 + 6,
         {"b.m4a"}},
        {"only damaged fragments: no data", {{"x", T0, 2, 100, kRate, true, true}}, T0, T0 + 3, {"x.m4a"}},
        {"second file at another rate fails the merge",
         {{"a16", T0, 2, 1, 16000, true, true}, {"b44", T0 + 3, 2, 1, 44100}, {"c16", T0 + 6, 2, 1, 16000, true, true}},
         T0,
         T0 + 8,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)db_.exec("DELETE FROM volume_data; DELETE FROM recording_sessions;");
        fs::remove_all(recordings());
        fs::create_directories(recordings());
        for (const auto& f : c.fragments) add_fragment(f);
        conv_.undecodable = c.undecodable;
        auto id = add_session(c.start, c.end);

        testing::CopyingConverter ref_conv;
        ref_conv.undecodable = c.undecodable;
        ::testing::internal::CaptureStderr();  // the rejected decodes log their lines
        const Reference want = reference_merge(root(), db_, c.start, c.end, ref_conv.runner);
        auto r = merge(id);
        (void)::testing::internal::GetCapturedStderr();

        ASSERT_EQ(r.outcome, want.outcome) << r.detail;
        EXPECT_EQ(r.outcome == MergeOutcome::Failed ? r.detail : "", want.reason);
        EXPECT_FALSE(leftover_tmp());
        if (want.outcome != MergeOutcome::Succeeded) continue;
        auto got = read_wav_mono(row(id).file_path);  // what the encoder was fed
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->sample_rate, want.rate);
        ASSERT_EQ(got->samples.size(), want.samples.size());
        EXPECT_TRUE(got->samples == want.samples);
    }
    conv_.undecodable.clear();
}

TEST_F(SessionMergeTest, RealDecoderRunsFeedTheEncoderTheReferenceSamples) {
    platform::SpawnProcessRunner real;
    auto probe = real.run("ffmpeg", {"-version"});
    if (!probe || !probe->success()) GTEST_SKIP() << "ffmpeg not installed";

    // Fragments encoded by the real encoder; the merge decodes them with the real decoder
    // (several files to a run) and feeds a stand-in encoder, whose input is compared with
    // decoding each file on its own.
    std::vector<Fragment> frags;
    for (int i = 0; i < 4; ++i) {  // a gap, an overlap, and a run of three files after the first
        frags.push_back({fmt::format("r{}", i), T0 + i * 2.0 + (i == 2 ? 0.7 : 0.0) - (i == 3 ? 1.0 : 0.0), 1.5,
                         static_cast<std::int16_t>(2000 * i - 5000), 16000});
    }
    for (const auto& f : frags) {
        std::string stored = add_fragment(f);
        ASSERT_TRUE(wav_to_m4a(recordings() / (f.name + ".wav"), stored, real));
        fs::remove(recordings() / (f.name + ".wav"));
    }
    std::string fed;
    testing::FakeRunner runner(
        [&](const testing::ProcessCall& c) -> std::expected<platform::ProcessResult, std::string> {
            if (!testing::CopyingConverter::is_encode(c)) return real.run(c.program, c.args);
            fed = c.input;
            testing::write_text(testing::output_path_of(c), std::string(64, 'm'));
            return testing::exited(0);
        });
    const double start = T0 + 0.3, end = T0 + 8.5;
    auto id = add_session(start, end);
    const Reference want = reference_merge(root(), db_, start, end, real);
    ASSERT_EQ(want.outcome, MergeOutcome::Succeeded);

    auto r = merge_session_audio(root(), id, start, end, runner, clock_);
    ASSERT_EQ(r.outcome, MergeOutcome::Succeeded) << r.detail;
    std::size_t decoder_runs = 0;
    for (const auto& c : runner.calls()) decoder_runs += c.args.size() > 1 && c.args[c.args.size() - 2] == "s16";
    EXPECT_LT(decoder_runs, frags.size());
    ASSERT_EQ(fed.size(), want.samples.size() * 2);
    EXPECT_EQ(std::memcmp(fed.data(), want.samples.data(), fed.size()), 0);
}

struct StatusCase {
    const char* what;
    std::function<void(SessionMergeTest&)> arrange;  // before the session is made
    double start, end;
    MergeOutcome outcome;
    std::string name_after;
    std::string reason;  // prefix of the failure reason
};

TEST_F(SessionMergeTest, EmptyAndFailedMergesMarkTheSessionName) {
    auto frag = [](Fragment f) { return [f](SessionMergeTest& t) { t.add_fragment(f); }; };
    const std::vector<StatusCase> cases = {
        {"level rows but none recorded", frag({"quiet", T0, 5, 1, kRate, false}), T0, T0 + 5, MergeOutcome::NoData,
         "周会 (无音频数据)", ""},
        {"no level rows at all", [](SessionMergeTest&) {}, T0, T0 + 5, MergeOutcome::NoData, "周会 (无音频数据)", ""},
        {"range ends before it starts", frag({"a", T0, 5, 1}), T0 + 5, T0, MergeOutcome::NoData, "周会 (无音频数据)",
         ""},
        {"fragment deleted from every location",
         [](SessionMergeTest& t) {
             t.add_fragment({"gone", T0, 3, 1});
             fs::remove(t.recordings() / "gone.wav");
         },
         T0, T0 + 3, MergeOutcome::NoData, "周会 (无音频数据)", ""},
        {"m4a that cannot be decoded",
         [](SessionMergeTest& t) {
             t.add_fragment({"bad", T0, 3, 1, kRate, true, true});
             t.conv_.decode_ok = false;
         },
         T0, T0 + 3, MergeOutcome::Failed, "周会 (音频处理失败)", "failed to decode "},
        {"source WAV that cannot be read",
         [](SessionMergeTest& t) {
             t.add_fragment({"junk", T0, 3, 1});
             testing::write_text(t.recordings() / "junk.wav", "this is not a wav file at all, really");
         },
         T0, T0 + 3, MergeOutcome::Failed, "周会 (音频处理失败)", "Cannot open WAV "},
        {"second file at another rate",
         [](SessionMergeTest& t) {
             t.add_fragment({"a16", T0, 2, 1, 16000});
             t.add_fragment({"b44", T0 + 3, 2, 1, 44100});
         },
         T0, T0 + 6, MergeOutcome::Failed, "周会 (音频处理失败)", "sample rate mismatch: 44100 != 16000"},
        {"encoder fails",
         [](SessionMergeTest& t) {
             t.add_fragment({"a", T0, 3, 1});
             t.conv_.encode_ok = false;
         },
         T0, T0 + 3, MergeOutcome::Failed, "周会 (音频处理失败)", "failed to encode merged audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)db_.exec("DELETE FROM volume_data; DELETE FROM recording_sessions;");
        fs::remove_all(recordings());
        fs::create_directories(recordings());
        conv_.encode_ok = conv_.decode_ok = conv_.decoder_found = true;
        conv_.undecodable.clear();
        c.arrange(*this);
        auto id = add_session(c.start, c.end);

        auto r = merge(id);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_TRUE(r.detail.starts_with(c.reason)) << r.detail;
        EXPECT_EQ(row(id).name, c.name_after);
        EXPECT_EQ(row(id).file_path, "");
        EXPECT_FALSE(leftover_tmp());
        EXPECT_FALSE(fs::exists(sessions() / fmt::format("session_{}_1800000000.m4a", id)));
    }
}

// The real process runner with a short stall limit in place of the encoder (a program that
// never reads its input, as a stopped or wedged ffmpeg would) or of the decoder's runs (a
// program that never writes); everything else goes to `others`.
class WedgedRunner final : public platform::ProcessRunner {
public:
    enum class Wedged { Encoder, Decoder };
    WedgedRunner(platform::ProcessRunner& others, Wedged wedged) : others_(others), wedged_(wedged) {}
    std::expected<platform::ProcessResult, std::string> run(const std::string& program,
                                                            const std::vector<std::string>& args) override {
        const bool probe = args.size() == 1 && args[0] == "-version";
        if (wedged_ == Wedged::Decoder && !probe) return real_.run("sleep", {"30"});
        return others_.run(program, args);
    }
    std::expected<std::unique_ptr<platform::FedProcess>, std::string> start_fed(
        const std::string& program, const std::vector<std::string>& args) override {
        if (wedged_ == Wedged::Encoder) return real_.start_fed("sleep", {"30"});
        return others_.start_fed(program, args);
    }

private:
    platform::ProcessRunner& others_;
    Wedged wedged_;
    platform::SpawnProcessRunner real_{500ms};
};

bool no_child_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST_F(SessionMergeTest, AnEncoderThatStopsReadingFailsTheMergeInsteadOfHangingIt) {
    // Two minutes at 16 kHz: more than the encoder's pipe holds, so the feeding would block.
    add_fragment({"a", T0, 2, 1, 16000});
    auto id = add_session(T0, T0 + 120);
    WedgedRunner runner(conv_.runner, WedgedRunner::Wedged::Encoder);
    ::testing::internal::CaptureStderr();
    auto r = merge_session_audio(root(), id, T0, T0 + 120, runner, clock_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.outcome, MergeOutcome::Failed);
    EXPECT_EQ(r.detail, "failed to encode merged audio");
    EXPECT_EQ(row(id).name, "周会 (音频处理失败)");
    EXPECT_FALSE(leftover_tmp());
    EXPECT_NE(err.find("[audio] ffmpeg encode failed: the program took nothing for 500 ms and was ended"),
              std::string::npos)
        << err;
    // The encoder was ended and waited for: no child is left.
    EXPECT_TRUE(no_child_left());
}

TEST_F(SessionMergeTest, FailureReplacesAnEarlierNoDataSuffix) {
    add_fragment({"a", T0, 3, 1});
    conv_.encode_ok = false;
    auto id = add_session(T0, T0 + 3, "访谈 (无音频数据)");
    ::testing::internal::CaptureStderr();
    merge(id);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(row(id).name, "访谈 (音频处理失败)");
    EXPECT_NE(
        err.find(fmt::format("[server] Audio processing failed for session {}: failed to encode merged audio", id)),
        std::string::npos)
        << err;
}

TEST_F(SessionMergeTest, NoDatabaseLeavesNothingBehind) {
    db_ = core::DbConnection();
    fs::remove(data() / "data.db");
    fs::create_directories(data() / "data.db");  // a folder where the database should be
    ::testing::internal::CaptureStderr();
    auto r = merge_session_audio(root(), 1, T0, T0 + 1, conv_.runner, clock_);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.outcome, MergeOutcome::DbError);
    EXPECT_NE(err.find("[server] DB error processing session audio: "), std::string::npos) << err;
}

TEST_F(SessionMergeTest, InterruptedMergesAreFoundAndRunAgain) {
    add_fragment({"a", T0, 3, 1000});
    auto cut_short = add_session(T0, T0 + 3, "被打断");
    auto failed = add_session(T0, T0 + 3, "失败 (音频处理失败)");
    auto empty = add_session(T0, T0 + 3, "空 (无音频数据)");
    auto done = add_session(T0, T0 + 3, "完成");
    ASSERT_TRUE(core::update_session_file_path(db_, done, "/somewhere/session_4_1.m4a").has_value());
    ASSERT_TRUE(db_.exec_bound("UPDATE recording_sessions SET file_path = NULL WHERE id = ?1", {failed}).has_value());

    // What the cut-short run left in "Sessions", and a neighbour's file that must stay.
    fs::create_directories(sessions());
    const fs::path stale = sessions() / fmt::format("session_{}_1700000001._tmp_merge.wav", cut_short);
    const fs::path other = sessions() / fmt::format("session_{}9_1700000001._tmp_merge.wav", cut_short);
    const fs::path encoding = encode_temp_path(sessions() / fmt::format("session_{}_1700000001.m4a", cut_short));
    testing::write_text(stale, "half");
    testing::write_text(other, "someone else's");
    testing::write_text(encoding, "half an m4a");

    auto pending = find_interrupted_merges(root());
    ASSERT_TRUE(pending.has_value()) << pending.error();
    ASSERT_EQ(pending->size(), 2u);
    EXPECT_EQ((*pending)[0].session_id, cut_short);
    EXPECT_EQ((*pending)[0].start, T0);
    EXPECT_EQ((*pending)[0].end, T0 + 3);
    EXPECT_FALSE((*pending)[0].failed);
    EXPECT_EQ((*pending)[1].session_id, failed);
    EXPECT_TRUE((*pending)[1].failed);

    EXPECT_EQ(resume_interrupted_merges(root(), *pending, conv_.runner, clock_), 2u);
    EXPECT_EQ(row(cut_short).file_path, (sessions() / fmt::format("session_{}_1800000000.m4a", cut_short)).string());
    EXPECT_EQ(row(cut_short).name, "被打断");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(encoding));
    EXPECT_TRUE(fs::exists(other));
    // The failed one has its audio now, and its name without the failure.
    EXPECT_EQ(row(failed).file_path, (sessions() / fmt::format("session_{}_1800000000.m4a", failed)).string());
    EXPECT_EQ(row(failed).name, "失败");
    EXPECT_EQ(row(empty).name, "空 (无音频数据)");
    EXPECT_EQ(row(done).file_path, "/somewhere/session_4_1.m4a");

    auto again = find_interrupted_merges(root());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
}

struct DecodeFailureCase {
    const char* what;
    std::function<void(SessionMergeTest&)> break_decoding;
    bool stalls;          // the decoder hangs (the real runner ends it after its stall limit)
    bool rerun_at_start;  // else when the space is back, with the server running
};

// A session made while the decoder cannot work (no space for the decode, a decoder that stalls
// or is missing) holds audio all the same: its merge fails, and the next start, or the space
// coming back, runs it again and the session gets its audio and its name back. A session
// whose first merge may be running (no suffix) is left to it while the server runs.
TEST_F(SessionMergeTest, AMergeWhoseDecodeFailsRunsAgainLaterInsteadOfHavingNoAudio) {
    const std::vector<DecodeFailureCase> cases = {
        {"one of two sources cannot be decoded for want of space",
         [](SessionMergeTest& t) { t.conv_.out_of_space = {"b.m4a"}; }, false, true},
        {"no source can be decoded (no space)", [](SessionMergeTest& t) { t.conv_.decode_ok = false; }, false, false},
        {"no decoder on the machine", [](SessionMergeTest& t) { t.conv_.decoder_found = false; }, false, true},
        {"the decoder stalls", [](SessionMergeTest&) {}, true, true},
        {"the decoder stalls, space back", [](SessionMergeTest&) {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)db_.exec("DELETE FROM volume_data; DELETE FROM recording_sessions;");
        fs::remove_all(recordings());
        fs::create_directories(recordings());
        const Fragment a{"a", T0 + 1, 2, 100, kRate, true, true}, b{"b", T0 + 4, 2, 300, kRate, true, true};
        add_fragment(a);
        add_fragment(b);
        auto id = add_session(T0, T0 + 7);
        auto running = add_session(T0, T0 + 7, "刚建");  // its first merge not finished

        conv_.decode_ok = conv_.decoder_found = true;
        conv_.out_of_space.clear();
        c.break_decoding(*this);
        WedgedRunner stalling(conv_.runner, WedgedRunner::Wedged::Decoder);
        platform::ProcessRunner& runner = c.stalls ? static_cast<platform::ProcessRunner&>(stalling) : conv_.runner;
        ::testing::internal::CaptureStderr();
        auto r = merge_session_audio(root(), id, T0, T0 + 7, runner, clock_);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.outcome, MergeOutcome::Failed);
        EXPECT_TRUE(r.detail.starts_with("failed to decode ")) << r.detail;
        EXPECT_NE(err.find(fmt::format("[server] Audio processing failed for session {}: failed to decode ", id)),
                  std::string::npos)
            << err;
        EXPECT_EQ(row(id).name, "周会 (音频处理失败)");
        EXPECT_EQ(row(id).file_path, "");
        EXPECT_FALSE(leftover_tmp());
        EXPECT_TRUE(no_child_left());

        // The decoder works again.
        conv_.decode_ok = conv_.decoder_found = true;
        conv_.out_of_space.clear();
        ::testing::internal::CaptureStdout();
        std::size_t ran = 0;
        if (c.rerun_at_start) {
            auto pending = find_interrupted_merges(root());
            ASSERT_TRUE(pending.has_value()) << pending.error();
            ASSERT_EQ(pending->size(), 2u);
            EXPECT_EQ((*pending)[0].session_id, id);
            EXPECT_TRUE((*pending)[0].failed);
            ran = resume_interrupted_merges(root(), *pending, conv_.runner, clock_);
        } else {
            ran = rerun_failed_merges(root(), conv_.runner, clock_);
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ran, c.rerun_at_start ? 2u : 1u);
        EXPECT_NE(out.find(fmt::format("[server] running failed audio merge again for session {}", id)),
                  std::string::npos)
            << out;
        EXPECT_EQ(row(id).name, "周会");
        ASSERT_EQ(row(id).file_path, (sessions() / fmt::format("session_{}_1800000000.m4a", id)).string());
        auto got = read_wav_mono(row(id).file_path);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->samples.size(), 7u * kRate);
        EXPECT_EQ(got->samples[1 * kRate + 17], sample_of(a, 17));
        EXPECT_EQ(got->samples[4 * kRate + 1234], sample_of(b, 1234));
        EXPECT_EQ(row(running).file_path.empty(), !c.rerun_at_start);
        EXPECT_EQ(row(running).name, "刚建");
        // Taken once: nothing is left to run again.
        EXPECT_EQ(rerun_failed_merges(root(), conv_.runner, clock_), 0u);
    }
}

// Of two passes that find the same failed merge (the start-up's and the space coming back),
// only one takes it; a name the user changed meanwhile is theirs.
// Two copies of the program on one data root (the release and the development one share it):
// a merge one of them runs is left to it by the other, whose start-up or rerun neither runs it
// a second time nor removes its output in the making; once its holder is gone (a dead process
// lets go of the claim) the next pass takes it.
TEST_F(SessionMergeTest, AMergeTakenByOneCopyIsLeftToItByTheOthers) {
    add_fragment({"a", T0, 3, 100, kRate, true, true});
    auto failed = add_session(T0, T0 + 3, "失败 (音频处理失败)");
    auto cut_short = add_session(T0, T0 + 3, "被打断");
    fs::create_directories(sessions());
    const fs::path in_the_making = sessions() / fmt::format(".session_{}_1799999999.m4a.part", cut_short);
    testing::write_text(in_the_making, "the other copy's encoder output");
    auto pending = find_interrupted_merges(root());
    ASSERT_TRUE(pending.has_value());
    ASSERT_EQ(pending->size(), 2u);

    const fs::path claims = data() / ".session_merge.lock";
    {
        // The other copy holds both (its own claim file descriptions, as another process's would be).
        auto a = platform::FileLock::try_acquire_slot(claims, failed);
        auto b = platform::FileLock::try_acquire_slot(claims, cut_short);
        ASSERT_TRUE(a && *a && b && *b);
        ::testing::internal::CaptureStdout();
        auto runs = run_pending_merges(root(), *pending, conv_.runner, clock_);
        auto first = merge_session_audio(root(), cut_short, T0, T0 + 3, conv_.runner, clock_);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(runs.ran, 0u);
        EXPECT_EQ(first.outcome, MergeOutcome::Taken);
        EXPECT_NE(out.find(fmt::format("[server] audio merge of session {} is run by another copy", failed)),
                  std::string::npos)
            << out;
        EXPECT_EQ(row(failed).name, "失败 (音频处理失败)");
        EXPECT_EQ(row(cut_short).file_path, "");
        EXPECT_TRUE(fs::exists(in_the_making));
        EXPECT_EQ(conv_.encode_calls(), 0u);
    }
    // Its holder gone: taken once, and done.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_pending_merges(root(), *pending, conv_.runner, clock_).ran, 2u);
    EXPECT_EQ(run_pending_merges(root(), *pending, conv_.runner, clock_).ran, 0u);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(row(failed).name, "失败");
    EXPECT_FALSE(row(failed).file_path.empty());
    EXPECT_FALSE(row(cut_short).file_path.empty());
    EXPECT_FALSE(fs::exists(in_the_making));
    EXPECT_EQ(conv_.encode_calls(), 2u);
}

TEST_F(SessionMergeTest, AFailedMergeIsTakenForItsNewRunOnce) {
    auto failed = add_session(T0, T0 + 3, "失败 (音频处理失败)");
    auto renamed = add_session(T0, T0 + 3, "周会 (音频处理失败)");
    auto stored = add_session(T0, T0 + 3, "有音频 (音频处理失败)");
    ASSERT_TRUE(core::update_session_file_path(db_, stored, "/somewhere/session_3_1.m4a").has_value());
    auto pending = find_interrupted_merges(root());
    ASSERT_TRUE(pending.has_value());
    ASSERT_EQ(pending->size(), 2u);
    ASSERT_TRUE(core::set_session_name(db_, renamed, "周例会").has_value());

    EXPECT_EQ(core::claim_failed_session_merge(db_, failed), true);
    EXPECT_EQ(row(failed).name, "失败");
    EXPECT_EQ(core::claim_failed_session_merge(db_, failed), false);
    EXPECT_EQ(core::claim_failed_session_merge(db_, renamed), false);
    EXPECT_EQ(core::claim_failed_session_merge(db_, stored), false);
    EXPECT_EQ(core::claim_failed_session_merge(db_, 999), false);
    EXPECT_EQ(row(renamed).name, "周例会");
    EXPECT_EQ(row(stored).name, "有音频 (音频处理失败)");
}

TEST_F(SessionMergeTest, RealEncoderProducesAnM4aOfTheRangeLength) {
    platform::SpawnProcessRunner real;
    auto probe = real.run("ffmpeg", {"-version"});
    auto probe2 = real.run("ffprobe", {"-version"});
    if (!probe || !probe->success() || !probe2 || !probe2->success()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";

    add_fragment({"a", T0 + 1, 2, 100, 16000});
    add_fragment({"b", T0 + 4, 1.5, 300, 16000});
    auto id = add_session(T0, T0 + 6);
    auto r = merge_session_audio(root(), id, T0, T0 + 6, real, clock_);
    ASSERT_EQ(r.outcome, MergeOutcome::Succeeded) << r.detail;
    auto d = audio_duration(row(id).file_path, real);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_NEAR(*d, 6.0, 0.1);
    EXPECT_FALSE(leftover_tmp());
}

}  // namespace
}  // namespace kestan::recording
