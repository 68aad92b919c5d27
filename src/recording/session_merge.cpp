#include "recording/session_merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "core/db.hpp"
#include "core/paths.hpp"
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

// A one-channel 16-bit WAV written block by block; the sizes are filled in by finish().
class WavBlockWriter {
public:
    // The largest frame count whose sizes still fit the header's 32-bit fields.
    static constexpr std::uint64_t kMaxFrames = (std::numeric_limits<std::uint32_t>::max() - 36u) / 2u;

    std::expected<void, std::string> create(const fs::path& path, std::uint32_t rate) {
        rate_ = rate;
        out_.open(path, std::ios::binary | std::ios::trunc);
        if (!out_) return std::unexpected(fmt::format("Cannot create WAV: {}", std::strerror(errno)));
        auto h = wav_header(0, rate, 1);
        if (!out_.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()))) {
            return std::unexpected(fmt::format("Cannot create WAV: {}", std::strerror(errno)));
        }
        return {};
    }
    bool is_open() const { return out_.is_open(); }
    std::uint64_t frames() const { return frames_; }

    std::expected<void, std::string> write(std::span<const std::int16_t> s) {
        if (frames_ + s.size() > kMaxFrames) {
            return std::unexpected(std::string("Write error: merged audio exceeds the WAV size limit"));
        }
        buf_.resize(s.size() * 2);
        for (std::size_t i = 0; i < s.size(); ++i) {
            auto u = static_cast<std::uint16_t>(s[i]);
            buf_[2 * i] = static_cast<char>(u & 0xFF);
            buf_[2 * i + 1] = static_cast<char>(u >> 8);
        }
        if (!out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()))) {
            return std::unexpected(fmt::format("Write error: {}", std::strerror(errno)));
        }
        frames_ += s.size();
        return {};
    }

    std::expected<void, std::string> finish() {
        auto h = wav_header(static_cast<std::uint32_t>(frames_), rate_, 1);
        out_.seekp(0);
        out_.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
        out_.flush();
        bool ok = static_cast<bool>(out_);
        out_.close();
        if (!ok || out_.fail()) return std::unexpected(fmt::format("Finalize error: {}", std::strerror(errno)));
        return {};
    }

    void abandon() {
        if (out_.is_open()) out_.close();
    }

private:
    std::ofstream out_;
    std::uint32_t rate_ = 16000;
    std::uint64_t frames_ = 0;
    std::vector<char> buf_;
};

// Saturating conversion of seconds × rate to a sample count (negative gives 0).
std::uint64_t to_count(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

struct Timeline {
    WavBlockWriter writer;
    fs::path tmp_path;
    std::optional<std::uint32_t> rate;

    std::expected<void, std::string> ensure_open() {
        if (writer.is_open()) return {};
        return writer.create(tmp_path, *rate);
    }
    std::expected<void, std::string> zeros(std::uint64_t n) {
        if (n == 0) return {};
        if (auto r = ensure_open(); !r) return r;
        if (writer.frames() + n > WavBlockWriter::kMaxFrames) {
            return std::unexpected(std::string("Write error: merged audio exceeds the WAV size limit"));
        }
        static const std::vector<std::int16_t> silence(16384, 0);
        while (n > 0) {
            auto k = std::min<std::uint64_t>(n, silence.size());
            if (auto r = writer.write(std::span<const std::int16_t>(silence.data(), k)); !r) return r;
            n -= k;
        }
        return {};
    }
    std::expected<void, std::string> samples(std::span<const std::int16_t> s) {
        if (s.empty()) return {};
        if (auto r = ensure_open(); !r) return r;
        return writer.write(s);
    }
};

struct Outcome {
    MergeOutcome kind = MergeOutcome::NoData;
    std::string reason;
};

// Steps 3 to 8 of a merge: everything between the open connection and the row update.
Outcome build_session_file(core::DbConnection& db, double start, double end, const fs::path& out_path,
                           const fs::path& tmp_path, platform::ProcessRunner& runner) {
    auto rows = core::load_volume_rows(db, start, end);
    if (!rows) return {MergeOutcome::Failed, rows.error()};

    std::map<std::string, double> first_ts;
    for (const auto& row : *rows) {
        if (!row.is_recording || !row.file_path) continue;
        if (first_ts.count(*row.file_path)) continue;
        auto ts = core::first_volume_timestamp(db, *row.file_path);
        if (ts && *ts) first_ts.emplace(*row.file_path, **ts);
    }
    if (first_ts.empty()) return {MergeOutcome::NoData, {}};

    std::vector<std::pair<std::string, double>> files(first_ts.begin(), first_ts.end());
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    Timeline tl;
    tl.tmp_path = tmp_path;
    double cursor = start;
    bool any_read = false;
    std::vector<TempWavFile> temp_decodes;  // each removes its file when dropped
    std::optional<std::string> failure;

    for (const auto& [stored, ts0] : files) {
        auto resolved = core::resolve_audio_path(stored);
        if (!resolved) continue;
        fs::path source = *resolved;
        if (resolved->extension() == ".m4a") {
            auto decoded = m4a_to_wav(*resolved, runner);
            if (!decoded) continue;
            source = decoded->path();
            temp_decodes.push_back(std::move(*decoded));
        }
        auto reader = WavBlockReader::open(source);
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
    temp_decodes.clear();
    std::error_code ec;

    auto drop_tmp = [&] {
        tl.writer.abandon();
        std::error_code e;
        fs::remove(tmp_path, e);
    };
    if (failure) {
        drop_tmp();
        return {MergeOutcome::Failed, *failure};
    }
    if (!any_read || tl.writer.frames() == 0) {
        drop_tmp();
        return {MergeOutcome::NoData, {}};
    }
    if (auto r = tl.writer.finish(); !r) {
        drop_tmp();
        return {MergeOutcome::Failed, r.error()};
    }
    bool encoded = wav_to_m4a(tmp_path, out_path, runner);
    fs::remove(tmp_path, ec);
    if (!encoded) return {MergeOutcome::Failed, "failed to encode merged audio"};
    return {MergeOutcome::Succeeded, {}};
}

std::int64_t whole_unix_seconds(const platform::Clock& clock) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

fs::path sessions_dir() { return core::data_root() / "Sessions"; }

// "session_1_99.m4a" -> "session_1_99._tmp_merge.wav"
fs::path tmp_merge_path(const fs::path& out) {
    fs::path p = out;
    p.replace_extension();
    return fs::path(p.string() + "._tmp_merge.wav");
}

bool has_status_suffix(std::string_view name) {
    return name.ends_with(kSuffixNoAudio) || name.ends_with(kSuffixAudioFailed);
}

}  // namespace

MergeResult merge_session_audio(std::int64_t session_id, double start, double end) {
    return merge_session_audio(session_id, start, end, platform::default_process_runner(), platform::system_clock());
}

MergeResult merge_session_audio(std::int64_t session_id, double start, double end, platform::ProcessRunner& runner,
                                const platform::Clock& clock) {
    auto db = core::open_db();
    if (!db) {
        fmt::print(stderr, "[server] DB error processing session audio: {}\n", db.error());
        return {MergeOutcome::DbError, db.error()};
    }
    std::error_code ec;
    fs::create_directories(sessions_dir(), ec);
    const fs::path out_path = sessions_dir() / fmt::format("session_{}_{}.m4a", session_id, whole_unix_seconds(clock));
    const fs::path tmp_path = tmp_merge_path(out_path);

    Outcome o = build_session_file(*db, start, end, out_path, tmp_path, runner);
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

std::expected<std::vector<PendingMerge>, std::string> find_interrupted_merges() {
    auto db = core::open_db();
    if (!db) return std::unexpected(db.error());
    std::vector<PendingMerge> out;
    auto r = core::query_rows(
        *db,
        "SELECT id, name, start_time, end_time FROM recording_sessions "
        "WHERE file_path IS NULL OR file_path = '' ORDER BY id",
        {}, [&](const core::Row& row) {
            auto name = row.text(1);
            if (name && has_status_suffix(*name)) return;
            out.push_back({row.int64(0), row.real(2), row.real(3)});
        });
    if (!r) return std::unexpected(r.error());
    return out;
}

std::size_t resume_interrupted_merges() {
    auto pending = find_interrupted_merges();
    if (!pending) {
        fmt::print(stderr, "[server] DB error looking for interrupted audio merges: {}\n", pending.error());
        return 0;
    }
    return resume_interrupted_merges(*pending);
}

std::size_t resume_interrupted_merges(const std::vector<PendingMerge>& pending) {
    return resume_interrupted_merges(pending, platform::default_process_runner(), platform::system_clock());
}

std::size_t resume_interrupted_merges(const std::vector<PendingMerge>& pending, platform::ProcessRunner& runner,
                                      const platform::Clock& clock) {
    std::size_t n = 0;
    for (const auto& p : pending) {
        // The cut-short run may have left its temporary WAV and the encoder's output in the
        // making; nothing refers to either.
        std::error_code ec;
        const std::string prefix = fmt::format("session_{}_", p.session_id);
        std::vector<fs::path> stale;
        for (fs::directory_iterator it(sessions_dir(), ec), e; !ec && it != e; it.increment(ec)) {
            auto name = it->path().filename().string();
            if (name.starts_with(prefix) && name.ends_with("._tmp_merge.wav")) stale.push_back(it->path());
            if (name.starts_with("." + prefix) && is_encode_temp(it->path())) stale.push_back(it->path());
        }
        for (const auto& f : stale) fs::remove(f, ec);
        fmt::print("[server] resuming interrupted audio merge for session {}\n", p.session_id);
        std::fflush(stdout);
        merge_session_audio(p.session_id, p.start, p.end, runner, clock);
        ++n;
    }
    return n;
}

}  // namespace kestan::recording
