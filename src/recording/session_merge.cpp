#include "recording/session_merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <optional>
#include <system_error>
#include <thread>

#include "core/db.hpp"
#include "core/level_rows.hpp"
#include "core/session_rows.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/lock.hpp"
#include "recording/listening.hpp"
#include "recording/wav.hpp"

namespace kestan::recording {

namespace fs = std::filesystem;

namespace {

std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Reads a 16-bit PCM WAV in blocks, mixed down to mono, so a merge never holds a whole file.
// Samples are what lies in the data chunk as far as the file really goes; a file in another
// sample format yields no samples (as a 16-bit read of it would).
class WavBlockReader {
public:
    static std::expected<WavBlockReader, std::string> open(const fs::path& path) {
        auto info = read_wav_info(path);
        if (!info) return std::unexpected(fmt::format("Cannot open WAV {}: {}", path.string(), info.error()));
        WavBlockReader r;
        r.in_.open(path, std::ios::binary);
        if (!r.in_) return std::unexpected(fmt::format("Cannot open WAV {}: {}", path.string(), std::strerror(errno)));
        std::error_code ec;
        auto file_size = fs::file_size(path, ec);
        if (ec) return std::unexpected(fmt::format("Cannot open WAV {}: {}", path.string(), ec.message()));
        r.channels_ = info->channels;
        r.rate_ = info->sample_rate;
        r.data_offset_ = info->data_offset;
        if (r.channels_ == 0 || r.rate_ == 0) {
            return std::unexpected(fmt::format("Cannot open WAV {}: invalid format", path.string()));
        }
        std::uint64_t present = file_size > info->data_offset ? file_size - info->data_offset : 0;
        std::uint64_t bytes = std::min<std::uint64_t>(info->data_bytes, present);
        // Only integer samples of at most 16 bits read as 16-bit, as with a whole-file read.
        if (info->format == 1 && (info->bits_per_sample == 16 || info->bits_per_sample == 8)) {
            r.width_ = info->bits_per_sample / 8u;
            r.values_ = bytes / r.width_;
            r.frames_ = (r.values_ + r.channels_ - 1) / r.channels_;
        }
        return r;
    }

    std::uint32_t rate() const { return rate_; }
    std::uint64_t frames() const { return frames_; }

    // Calls sink(span) with mono samples [a, b) in blocks.
    template <class Sink>
    std::expected<void, std::string> read_range(std::uint64_t a, std::uint64_t b, Sink&& sink) {
        constexpr std::uint64_t kBlockFrames = 16384;
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(data_offset_ + a * channels_ * width_));
        std::vector<unsigned char> raw;
        std::vector<std::int16_t> mono;
        std::uint64_t frame = a;
        while (frame < b) {
            std::uint64_t n = std::min(kBlockFrames, b - frame);
            std::uint64_t first_value = frame * channels_;
            std::uint64_t nvalues = std::min<std::uint64_t>(n * channels_, values_ - first_value);
            raw.resize(nvalues * width_);
            if (!in_.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) {
                // The file shrank under us: what was read is all there is.
                return {};
            }
            mono.resize(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                std::int32_t sum = 0;
                for (std::uint16_t c = 0; c < channels_; ++c) {
                    std::uint64_t v = i * channels_ + c;
                    if (v >= nvalues) continue;
                    sum += width_ == 2 ? static_cast<std::int16_t>(get_u16(raw.data() + v * 2))
                                       : static_cast<std::int32_t>(raw[v]) - 128;
                }
                mono[i] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels_));
            }
            if (auto r = sink(std::span<const std::int16_t>(mono)); !r) return r;
            frame += n;
        }
        return {};
    }

private:
    std::ifstream in_;
    std::uint16_t channels_ = 1;
    std::uint32_t rate_ = 0;
    std::uint64_t data_offset_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t values_ = 0;
    std::uint32_t width_ = 2;
};

constexpr std::uint64_t kMaxFrames = kMaxMergedFrames;

// Saturating conversion of seconds × rate to a sample count (negative gives 0).
std::uint64_t to_count(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// The merged samples go straight to the encoder, which is started with the first of them.
struct Timeline {
    M4aStreamEncoder encoder;
    fs::path out_path;
    platform::ProcessRunner* runner = nullptr;
    std::optional<std::uint32_t> rate;
    std::uint64_t frames = 0;
    bool encoder_failed = false;

    // Starting the encoder takes as long as a decode; when the rate can be told in advance
    // it starts while the first files are decoded. Quiet: a failure shows at the real start.
    void start_early(std::uint32_t expected_rate) { (void)encoder.start(out_path, expected_rate, *runner, false); }

    std::expected<void, std::string> ensure_open() {
        if (encoder.started() && encoder.sample_rate() == *rate) return {};
        if (!encoder.start(out_path, *rate, *runner)) return encode_failed();
        return {};
    }
    std::expected<void, std::string> encode_failed() {
        encoder_failed = true;
        return std::unexpected(std::string("failed to encode merged audio"));
    }
    std::expected<void, std::string> zeros(std::uint64_t n) {
        if (n == 0) return {};
        if (auto r = ensure_open(); !r) return r;
        if (frames + n > kMaxFrames) {
            return std::unexpected(std::string("Write error: merged audio exceeds the WAV size limit"));
        }
        static const std::vector<std::int16_t> silence(16384, 0);
        while (n > 0) {
            auto k = std::min<std::uint64_t>(n, silence.size());
            if (auto r = samples(std::span<const std::int16_t>(silence.data(), k)); !r) return r;
            n -= k;
        }
        return {};
    }
    std::expected<void, std::string> samples(std::span<const std::int16_t> s) {
        if (s.empty()) return {};
        if (auto r = ensure_open(); !r) return r;
        if (frames + s.size() > kMaxFrames) {
            return std::unexpected(std::string("Write error: merged audio exceeds the WAV size limit"));
        }
        if (!encoder.write(s)) return encode_failed();
        frames += s.size();
        return {};
    }
};

struct Source {
    std::optional<fs::path> resolved;  // none: not found anywhere, skipped
    double ts0 = 0.0;
    bool m4a = false;
};

// Decodes of the ".m4a" sources, run one step ahead of the file being merged so they overlap
// the encoder. Consecutive files share one decoder run, since starting ffmpeg costs more than
// decoding two minutes of AAC; the first runs are short so the encoder is fed early. Each
// result is a temporary WAV that goes when it is dropped; dropping this waits for the decodes
// still running and removes their files.
class DecodeAhead {
public:
    static constexpr std::size_t kRunSizes[] = {1, 3, 6, 8};  // the last one repeats

    DecodeAhead(const std::vector<Source>& sources, platform::ProcessRunner& runner) : runner_(runner) {
        batch_of_.assign(sources.size(), kNone);
        slot_of_.assign(sources.size(), 0);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (!sources[i].resolved || !sources[i].m4a) continue;
            if (batches_.empty() || batches_.back().inputs.size() == run_size(batches_.size() - 1)) {
                batches_.emplace_back();
            }
            batch_of_[i] = batches_.size() - 1;
            slot_of_[i] = batches_.back().inputs.size();
            batches_.back().inputs.push_back(*sources[i].resolved);
        }
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        in_flight_ = std::min<std::size_t>(2, cores);
        for (; launched_ < batches_.size() && launched_ < in_flight_; ++launched_) launch(launched_);
    }

    bool has_decoder() const { return decoder_ && !decoder_->empty(); }

    std::expected<TempWavFile, DecodeError> take(std::size_t i) {
        const std::size_t b = batch_of_[i];
        if (b == kNone) return std::unexpected(DecodeError{DecodeFault::Passing, "not an m4a source"});
        for (; launched_ < batches_.size() && launched_ < b + in_flight_; ++launched_) launch(launched_);
        Batch& batch = batches_[b];
        if (batch.running.valid()) batch.results = batch.running.get();
        if (slot_of_[i] >= batch.results.size())
            return std::unexpected(DecodeError{DecodeFault::Passing, "no decoder found"});
        return std::move(batch.results[slot_of_[i]]);
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    static std::size_t run_size(std::size_t b) { return kRunSizes[std::min(b, std::size(kRunSizes) - 1)]; }

    struct Batch {
        std::vector<fs::path> inputs;
        std::future<std::vector<std::expected<TempWavFile, DecodeError>>> running;
        std::vector<std::expected<TempWavFile, DecodeError>> results;
    };

    void launch(std::size_t b) {
        // The decoder lookup runs once per merge, not once per file.
        if (!decoder_) decoder_ = find_decoder(runner_).value_or(std::string());
        if (decoder_->empty()) return;
        batches_[b].running =
            std::async(std::launch::async, [inputs = batches_[b].inputs, decoder = *decoder_, &runner = runner_] {
                return m4a_files_to_wav(inputs, decoder, runner);
            });
    }

    platform::ProcessRunner& runner_;
    std::vector<Batch> batches_;
    std::vector<std::size_t> batch_of_;  // per source: its batch, or kNone
    std::vector<std::size_t> slot_of_;   // per source: its place in the batch
    std::optional<std::string> decoder_;
    std::size_t in_flight_ = 1;
    std::size_t launched_ = 0;
};

struct Outcome {
    MergeOutcome kind = MergeOutcome::NoData;
    std::string reason;
};

// Everything between the open connection and the row update.
Outcome build_session_file(const core::DataRoot& root, core::DbConnection& db, std::int64_t session_id, double start,
                           double end, const fs::path& out_path, platform::ProcessRunner& runner) {
    auto rows = core::load_volume_rows(db, start, end);
    if (!rows) return {MergeOutcome::Failed, rows.error()};

    std::map<std::string, double> first_ts;
    for (const auto& row : *rows) {
        if (!row.is_recording || !row.file_path) continue;
        if (first_ts.count(*row.file_path)) continue;
        auto ts = core::first_volume_timestamp(db, *row.file_path);
        // A database that cannot answer now says nothing about the audio: run it again later.
        if (!ts) return {MergeOutcome::Failed, ts.error()};
        if (*ts) first_ts.emplace(*row.file_path, **ts);
    }
    if (first_ts.empty()) return {MergeOutcome::NoData, {}};

    std::vector<std::pair<std::string, double>> files(first_ts.begin(), first_ts.end());
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<Source> sources;
    sources.reserve(files.size());
    for (const auto& [stored, ts0] : files) {
        Source s;
        s.resolved = core::resolve_audio_path(root, stored);
        s.ts0 = ts0;
        // Compared as written: an extension in capitals is read as WAV.
        s.m4a = s.resolved && s.resolved->extension() == ".m4a";
        sources.push_back(std::move(s));
    }

    Timeline tl;
    tl.out_path = out_path;
    tl.runner = &runner;
    double cursor = start;
    bool any_read = false;
    std::optional<std::string> failure;
    DecodeAhead decodes(sources, runner);
    // A decoded m4a always comes at the fragment rate.
    auto first = std::find_if(sources.begin(), sources.end(), [](const Source& s) { return s.resolved.has_value(); });
    if (first != sources.end() && first->m4a && decodes.has_decoder()) tl.start_early(kFragmentRate);

    for (std::size_t i = 0; i < sources.size(); ++i) {
        const Source& src = sources[i];
        const double ts0 = src.ts0;
        if (!src.resolved) continue;
        std::optional<TempWavFile> decoded;  // removed at the end of this file's turn
        fs::path path = *src.resolved;
        if (src.m4a) {
            auto made = decodes.take(i);
            if (!made && made.error().fault == DecodeFault::Damaged) {
                // The decoder refuses the file itself: no later run reads more of it. It is left
                // out, its time silence like any gap, so the rest of the session keeps its audio.
                fmt::print(stderr, "[server] damaged fragment left out of session {}: {}: {}\n", session_id,
                           path.string(), made.error().text);
                continue;
            }
            // A fragment that is there but cannot be decoded now (no space for the decode, a
            // stalled or missing decoder) still holds audio: the merge fails, to be run again,
            // instead of calling the range empty for good.
            if (!made) {
                failure = fmt::format("failed to decode {}{}", path.string(),
                                      decodes.has_decoder() ? "" : ": no decoder found");
                break;
            }
            decoded = std::move(*made);
            path = decoded->path();
        }
        auto reader = WavBlockReader::open(path);
        if (!reader) {
            failure = reader.error();
            break;
        }
        if (!tl.rate) {
            tl.rate = reader->rate();
        } else if (reader->rate() != *tl.rate) {
            failure = fmt::format("sample rate mismatch: {} != {}", reader->rate(), *tl.rate);
            break;
        }
        any_read = true;
        const double rate = static_cast<double>(*tl.rate);
        const std::uint64_t count = reader->frames();
        const double duration = static_cast<double>(count) / rate;
        const double so = std::max(start - ts0, 0.0);
        const double eo = std::min(duration, end - ts0);
        if (!(eo > so)) continue;
        if (ts0 + so > cursor) {
            if (auto r = tl.zeros(to_count((ts0 + so - cursor) * rate)); !r) {
                failure = r.error();
                break;
            }
        }
        // An overlap with time already covered is appended whole; only gaps get silence.
        std::uint64_t a = to_count(so * rate), b = to_count(eo * rate);
        if (a < b && b <= count) {
            auto r = reader->read_range(a, b, [&](std::span<const std::int16_t> s) { return tl.samples(s); });
            if (!r) {
                failure = r.error();
                break;
            }
        }
        cursor = std::max(cursor, ts0 + eo);
    }
    if (!failure && tl.rate && end > cursor) {
        if (auto r = tl.zeros(to_count((end - cursor) * static_cast<double>(*tl.rate))); !r) failure = r.error();
    }

    if (failure) {
        // An encoder that stopped taking samples says why when it is waited for.
        if (tl.encoder_failed) (void)tl.encoder.finish();
        tl.encoder.abandon();
        return {MergeOutcome::Failed, *failure};
    }
    if (!any_read || tl.frames == 0) {
        tl.encoder.abandon();
        return {MergeOutcome::NoData, {}};
    }
    if (!tl.encoder.finish()) return {MergeOutcome::Failed, "failed to encode merged audio"};
    return {MergeOutcome::Succeeded, {}};
}

std::int64_t whole_unix_seconds(const platform::Clock& clock) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

bool has_status_suffix(std::string_view name) {
    return name.ends_with(kSuffixNoAudio) || name.ends_with(kSuffixAudioFailed);
}

}  // namespace

MergeResult merge_session_audio(const core::DataRoot& root, std::int64_t session_id, double start, double end) {
    return merge_session_audio(root, session_id, start, end, platform::default_process_runner(),
                               platform::system_clock());
}

namespace {

// Every copy of the program on a data root (the release and the development one share it)
// takes a session's merge here before it touches the session's files: byte <id> of one file,
// whose lock goes with the process that holds it.
constexpr const char* kMergeClaimFile = ".session_merge.lock";

std::expected<std::optional<platform::FileLock>, std::string> claim_merge(const core::DataRoot& root,
                                                                          std::int64_t session_id) {
    std::error_code ec;
    fs::create_directories(root.dir(), ec);
    return platform::FileLock::try_acquire_slot(root.dir() / kMergeClaimFile, session_id);
}

MergeResult merge_claimed(const core::DataRoot& root, std::int64_t session_id, double start, double end,
                          platform::ProcessRunner& runner, const platform::Clock& clock);

}  // namespace

MergeResult merge_session_audio(const core::DataRoot& root, std::int64_t session_id, double start, double end,
                                platform::ProcessRunner& runner, const platform::Clock& clock) {
    auto claim = claim_merge(root, session_id);
    if (!claim) {
        fmt::print(stderr, "[server] cannot take the audio merge of session {}: {}\n", session_id, claim.error());
        return {MergeOutcome::DbError, claim.error()};
    }
    if (!*claim) {
        fmt::print("[server] audio merge of session {} is run by another copy\n", session_id);
        std::fflush(stdout);
        return {MergeOutcome::Taken, {}};
    }
    return merge_claimed(root, session_id, start, end, runner, clock);
}

namespace {

MergeResult merge_claimed(const core::DataRoot& root, std::int64_t session_id, double start, double end,
                          platform::ProcessRunner& runner, const platform::Clock& clock) {
    auto db = core::open_db(root);
    if (!db) {
        fmt::print(stderr, "[server] DB error processing session audio: {}\n", db.error());
        return {MergeOutcome::DbError, db.error()};
    }
    // Another copy may have merged it between the row's insert and this claim.
    if (auto row = core::load_session_row(*db, session_id); row && (!*row || !(*row)->file_path.empty()))
        return {MergeOutcome::Taken, {}};
    std::error_code ec;
    fs::create_directories(root.sessions(), ec);
    const fs::path out_path = root.sessions() / fmt::format("session_{}_{}.m4a", session_id, whole_unix_seconds(clock));
    Outcome o = build_session_file(root, *db, session_id, start, end, out_path, runner);
    switch (o.kind) {
        case MergeOutcome::Succeeded:
            (void)core::update_session_file_path(*db, session_id, out_path.string());
            return {MergeOutcome::Succeeded, out_path.string()};
        case MergeOutcome::NoData:
            fmt::print(stderr, "[server] No audio data in time range for session {}\n", session_id);
            (void)core::append_session_name_status(*db, session_id, kSuffixNoAudio);
            return {MergeOutcome::NoData, {}};
        default:
            fmt::print(stderr, "[server] Audio processing failed for session {}: {}\n", session_id, o.reason);
            (void)core::append_session_name_status(*db, session_id, kSuffixAudioFailed);
            return {MergeOutcome::Failed, o.reason};
    }
}

// What a run of the merge writes, per volume: its decodes (each ".m4a" source whole, at 16-bit
// mono 16 kHz, in the temporary folder) and its output (AAC at 64 kb/s, in "Sessions"); where
// the fragments go, the recorder's margin comes on top. A reason when one volume lacks it.
std::optional<std::string> lacks_space_for_merge(const core::DataRoot& root, core::DbConnection& db, double start,
                                                 double end) {
    auto rows = core::load_volume_rows(db, start, end);
    if (!rows) return std::nullopt;  // the merge itself says what is wrong
    std::map<std::string, bool> seen;
    double decode_bytes = 0;
    for (const auto& row : *rows) {
        if (!row.is_recording || !row.file_path || seen.count(*row.file_path)) continue;
        seen[*row.file_path] = true;
        auto resolved = core::resolve_audio_path(root, *row.file_path);
        if (!resolved || resolved->extension() != ".m4a") continue;
        auto first = core::first_volume_timestamp(db, *row.file_path);
        auto last = core::last_volume_timestamp(db, *row.file_path);
        if (!first || !last || !*first || !*last) continue;
        decode_bytes += (std::max(0.0, **last - **first) + 2.0) * kFragmentRate * 2.0 + 4096.0;
    }
    const double output_bytes = std::max(0.0, end - start) * 8500.0 + (1 << 20);

    std::error_code ec;
    fs::create_directories(root.sessions(), ec);
    struct Place {
        fs::path path;
        double need = 0;
        double keep = 0;
    };
    std::map<dev_t, Place> places;
    auto add = [&](const fs::path& p, double need, double keep) {
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) return;
        Place& place = places[st.st_dev];
        if (place.path.empty()) place.path = p;
        place.need += need;
        place.keep = std::max(place.keep, keep);
    };
    add(platform::temp_dir(), decode_bytes, 0);
    add(root.sessions(), output_bytes, 0);
    add(root.recordings(), 0, static_cast<double>(kLowDiskResumeBytes));
    for (const auto& [dev, place] : places) {
        if (place.need <= 0) continue;
        auto free = platform::free_space(place.path);
        if (!free) continue;
        if (static_cast<double>(*free) < place.need + place.keep) {
            return fmt::format("needs {} MB in {} and {} MB left for the recorder there; {} MB free",
                               static_cast<std::uint64_t>(place.need / 1e6), place.path.string(),
                               static_cast<std::uint64_t>(place.keep / 1e6), *free / 1000000);
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<PendingMerge>, std::string> find_interrupted_merges(const core::DataRoot& root) {
    // The claims' file is made at the start, so a merge on a volume that fills later finds it.
    (void)claim_merge(root, 0);
    auto db = core::open_db(root);
    if (!db) return std::unexpected(db.error());
    auto rows = core::sessions_without_audio(*db);
    if (!rows) return std::unexpected(rows.error());
    std::vector<PendingMerge> out;
    for (const auto& row : *rows) {
        const bool failed = row.name && row.name->ends_with(kSuffixAudioFailed);
        if (row.name && has_status_suffix(*row.name) && !failed) continue;
        out.push_back({row.id, row.start_time, row.end_time, failed});
    }
    return out;
}

std::size_t resume_interrupted_merges(const core::DataRoot& root) {
    auto pending = find_interrupted_merges(root);
    if (!pending) {
        fmt::print(stderr, "[server] DB error looking for interrupted audio merges: {}\n", pending.error());
        return 0;
    }
    return resume_interrupted_merges(root, *pending);
}

std::size_t resume_interrupted_merges(const core::DataRoot& root, const std::vector<PendingMerge>& pending) {
    return resume_interrupted_merges(root, pending, platform::default_process_runner(), platform::system_clock());
}

std::size_t resume_interrupted_merges(const core::DataRoot& root, const std::vector<PendingMerge>& pending,
                                      platform::ProcessRunner& runner, const platform::Clock& clock) {
    return run_pending_merges(root, pending, runner, clock).ran;
}

MergeRuns run_pending_merges(const core::DataRoot& root, const std::vector<PendingMerge>& pending,
                             platform::ProcessRunner& runner, const platform::Clock& clock, bool announce_waits) {
    MergeRuns runs;
    for (const auto& p : pending) {
        // Taken before anything of the session is touched: another copy running it now keeps it.
        auto claim = claim_merge(root, p.session_id);
        if (!claim) {
            fmt::print(stderr, "[server] cannot take the audio merge of session {}: {}\n", p.session_id, claim.error());
            continue;
        }
        if (!*claim) {
            fmt::print("[server] audio merge of session {} is run by another copy\n", p.session_id);
            std::fflush(stdout);
            continue;
        }
        auto db = core::open_db(root);
        if (!db) {
            fmt::print(stderr, "[server] DB error processing session audio: {}\n", db.error());
            continue;
        }
        // Another pass or copy may have run it since the list was made, or the user has given it
        // a name of their own, or deleted it.
        auto row = core::load_session_row(*db, p.session_id);
        if (!row) {
            fmt::print(stderr, "[server] DB error processing session audio: {}\n", row.error());
            continue;
        }
        if (!*row || !(*row)->file_path.empty()) continue;
        const bool failed_now = (*row)->name.ends_with(kSuffixAudioFailed);
        if (failed_now != p.failed || (!p.failed && has_status_suffix((*row)->name))) continue;
        // A run that fills the disk would stop the recorder and fail again: it waits until the
        // space covers it, named as failed so that it runs once the space is there.
        if (auto lacking = lacks_space_for_merge(root, *db, p.start, p.end)) {
            if (announce_waits) {
                fmt::print("[server] audio merge of session {} waits for space: {}\n", p.session_id, *lacking);
                std::fflush(stdout);
            }
            if (!p.failed) (void)core::append_session_name_status(*db, p.session_id, kSuffixAudioFailed);
            ++runs.waiting;
            continue;
        }
        if (p.failed) {
            auto claimed = core::claim_failed_session_merge(*db, p.session_id);
            if (!claimed) fmt::print(stderr, "[server] DB error processing session audio: {}\n", claimed.error());
            if (!claimed || !*claimed) continue;
        }
        // The cut-short run may have left the encoder's output in the making, or the
        // temporary WAV that earlier versions staged; nothing refers to either, and no other
        // copy is making them (it would hold the claim).
        std::error_code ec;
        const std::string prefix = fmt::format("session_{}_", p.session_id);
        std::vector<fs::path> stale;
        for (fs::directory_iterator it(root.sessions(), ec), e; !ec && it != e; it.increment(ec)) {
            auto name = it->path().filename().string();
            if (name.starts_with(prefix) && name.ends_with("._tmp_merge.wav")) stale.push_back(it->path());
            if (name.starts_with("." + prefix) && is_encode_temp(it->path())) stale.push_back(it->path());
        }
        for (const auto& f : stale) fs::remove(f, ec);
        if (p.failed)
            fmt::print("[server] running failed audio merge again for session {}\n", p.session_id);
        else
            fmt::print("[server] resuming interrupted audio merge for session {}\n", p.session_id);
        std::fflush(stdout);
        merge_claimed(root, p.session_id, p.start, p.end, runner, clock);
        ++runs.ran;
    }
    return runs;
}

std::size_t rerun_failed_merges(const core::DataRoot& root) {
    return rerun_failed_merges(root, platform::default_process_runner(), platform::system_clock());
}

std::size_t rerun_failed_merges(const core::DataRoot& root, platform::ProcessRunner& runner,
                                const platform::Clock& clock) {
    auto pending = find_interrupted_merges(root);
    if (!pending) {
        fmt::print(stderr, "[server] DB error looking for failed audio merges: {}\n", pending.error());
        return 0;
    }
    std::erase_if(*pending, [](const PendingMerge& p) { return !p.failed; });
    return resume_interrupted_merges(root, *pending, runner, clock);
}

void run_failed_merges_as_space_allows(const core::DataRoot& root, std::chrono::milliseconds recheck) {
    // One waiting pass per process; a trigger meanwhile finds its merges in the pass's next look.
    static std::atomic<bool> running{false};
    if (running.exchange(true)) return;
    // A wait is told once, not at every look.
    for (bool first = true;; first = false) {
        auto pending = find_interrupted_merges(root);
        if (!pending) {
            fmt::print(stderr, "[server] DB error looking for failed audio merges: {}\n", pending.error());
            break;
        }
        std::erase_if(*pending, [](const PendingMerge& p) { return !p.failed; });
        auto runs =
            run_pending_merges(root, *pending, platform::default_process_runner(), platform::system_clock(), first);
        if (runs.waiting == 0) break;
        std::this_thread::sleep_for(recheck);
    }
    running = false;
}

}  // namespace kestan::recording
