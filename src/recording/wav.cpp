#include "recording/wav.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace kestan::recording {

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string last_error_text() { return platform::errno_text(errno); }

// Writes every byte or fails; a short write is retried, EINTR too.
bool write_all(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool pwrite_all(int fd, const void* data, std::size_t len, off_t offset) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return core::to_lower_ascii(ext);
}

// ffmpeg reads "proto:..." as a protocol and "-x" as an option; the file protocol makes any
// path mean exactly that file.
std::string ffmpeg_file_arg(const fs::path& path) { return "file:" + path.string(); }

void encode_samples(std::span<const float> samples, std::vector<std::uint8_t>& bytes) {
    bytes.resize(samples.size() * 2);
    std::uint8_t* p = bytes.data();
    for (float s : samples) {
        auto v = static_cast<std::uint16_t>(float_to_i16(s));
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p += 2;
    }
}

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t frames, std::uint32_t sample_rate,
                                                     std::uint16_t channels) {
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    const std::uint32_t data_size = frames * channels * 2u;
    std::memcpy(h.data(), "RIFF", 4);
    put_u32(h.data() + 4, 36u + data_size);
    std::memcpy(h.data() + 8, "WAVE", 4);
    std::memcpy(h.data() + 12, "fmt ", 4);
    put_u32(h.data() + 16, 16);
    put_u16(h.data() + 20, 1);
    put_u16(h.data() + 22, channels);
    put_u32(h.data() + 24, sample_rate);
    put_u32(h.data() + 28, sample_rate * channels * 2u);
    put_u16(h.data() + 32, static_cast<std::uint16_t>(channels * 2u));
    put_u16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put_u32(h.data() + 40, data_size);
    return h;
}

std::int16_t float_to_i16(float s) {
    if (std::isnan(s)) return 0;
    float v = std::min(std::max(s, -1.0f), 1.0f) * 32767.0f;
    v = std::clamp(std::round(v), -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);
}

// --- StreamWav ---

StreamWav::StreamWav(StreamWav&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      sample_rate_(other.sample_rate_),
      frames_written_(other.frames_written_),
      channels_(other.channels_) {}

StreamWav& StreamWav::operator=(StreamWav&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        sample_rate_ = other.sample_rate_;
        frames_written_ = other.frames_written_;
        channels_ = other.channels_;
    }
    return *this;
}

StreamWav::~StreamWav() {
    if (fd_ >= 0) ::close(fd_);
}

// --- WavHold ---

WavHold::WavHold(WavHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WavHold& WavHold::operator=(WavHold&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

WavHold::~WavHold() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::optional<WavHold>, std::string> try_hold_wav(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_error_text());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<WavHold>();
        return std::unexpected(platform::errno_text(err));
    }
    return std::optional<WavHold>(WavHold(fd));
}

std::expected<StreamWav, std::string> create_stream_wav(const fs::path& path) {
    // Not truncated at the open: a file of that name that another recorder holds must stay
    // whole. Held before the first sample, so a recovery never takes a fragment in the making.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_error_text());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(err == EWOULDBLOCK ? std::string("the file is being recorded by another recorder")
                                                  : platform::errno_text(err));
    }
    if (::ftruncate(fd, 0) != 0) {
        std::string err = last_error_text();
        ::close(fd);
        return std::unexpected(err);
    }
    StreamWav wav;
    wav.fd_ = fd;
    auto header = wav_header(0, kFragmentRate, 1);
    if (!write_all(fd, header.data(), header.size())) {
        // On a full volume the name is made but not its header: a file without one is no
        // fragment, and every later trigger would leave another.
        std::string err = last_error_text();
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
        ::close(fd);
        wav.fd_ = -1;
        return std::unexpected(err);
    }
    return wav;
}

std::expected<void, std::string> append_stream_wav(StreamWav& wav, std::span<const float> samples) {
    if (samples.empty()) return {};
    if (wav.fd_ < 0) return std::unexpected(std::string("file is closed"));
    thread_local std::vector<std::uint8_t> bytes;
    encode_samples(samples, bytes);
    if (!write_all(wav.fd_, bytes.data(), bytes.size())) return std::unexpected(last_error_text());
    wav.frames_written_ += static_cast<std::uint32_t>(samples.size());
    return {};
}

std::expected<void, std::string> refresh_wav_header(StreamWav& wav) {
    if (wav.fd_ < 0) return std::unexpected(std::string("file is closed"));
    auto header = wav_header(wav.frames_written_, wav.sample_rate_, wav.channels_);
    // A positioned write leaves the append position at the end.
    if (!pwrite_all(wav.fd_, header.data(), header.size(), 0)) return std::unexpected(last_error_text());
    return {};
}

WavHold finish_stream_wav(StreamWav& wav) {
    if (wav.fd_ < 0) return {};
    (void)refresh_wav_header(wav);
    return WavHold(std::exchange(wav.fd_, -1));
}

int stream_wav_fd(const StreamWav& wav) { return wav.fd_; }

namespace {

bool is_fourcc(const std::uint8_t* id) {
    return std::all_of(id, id + 4, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7e; });
}

// Whether the bytes from `pos` to `end` are whole chunks (the last one may lack its pad byte).
// Samples written after a stale data size read as a chunk header only by rare chance, and then
// almost never chain up to the end of the file exactly.
bool chunks_fill(int fd, std::uint64_t pos, std::uint64_t end) {
    while (pos < end) {
        std::uint8_t ch[8];
        if (end - pos < 8 || ::pread(fd, ch, 8, static_cast<off_t>(pos)) != 8 || !is_fourcc(ch)) return false;
        const std::uint64_t size = get_u32(ch + 4);
        const std::uint64_t next = pos + 8 + size;
        if (next > end) return false;
        pos = next == end ? end : next + (size & 1u);
    }
    return pos == end;
}

}  // namespace

std::expected<void, std::string> repair_wav_header(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error_text());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error_text());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kWavHeaderBytes) return std::unexpected(std::string("file too small for WAV header"));
    std::uint8_t riff[12];
    if (::pread(fd, riff, 12, 0) != 12) return std::unexpected(std::string("cannot read WAV header"));
    if (std::memcmp(riff, "RIFF", 4) != 0) return std::unexpected(std::string("not a RIFF file"));
    if (std::memcmp(riff + 8, "WAVE", 4) != 0) return std::unexpected(std::string("not a WAVE file"));

    // The data chunk is found by its name: other chunks (LIST, fact ...) may stand before it.
    std::uint64_t pos = 12;
    std::uint64_t data_at = 0;  // offset of the data chunk's size field
    std::uint32_t stated = 0;
    for (;;) {
        std::uint8_t ch[8];
        if (pos > size || size - pos < 8 || ::pread(fd, ch, 8, static_cast<off_t>(pos)) != 8)
            return std::unexpected(std::string("no data chunk"));
        const std::uint32_t chunk = get_u32(ch + 4);
        if (std::memcmp(ch, "data", 4) == 0) {
            data_at = pos + 4;
            stated = chunk;
            break;
        }
        pos += 8 + std::uint64_t{chunk} + (chunk & 1u);
    }
    const std::uint64_t data_start = data_at + 4;
    const std::uint64_t data_end = data_start + stated;
    // A data size that reaches the end of the file, or one followed by whole chunks, is right;
    // otherwise the samples run to the end of the file (a crash left a stale or empty size).
    const bool data_right =
        data_end <= size && chunks_fill(fd, data_end == size ? size : data_end + (stated & 1u), size);
    const auto data_size = data_right ? stated : static_cast<std::uint32_t>(size - data_start);

    // Only what differs is written: a sound file keeps its bytes and its modification time.
    std::uint8_t v[4];
    if (const auto riff_size = static_cast<std::uint32_t>(size - 8); get_u32(riff + 4) != riff_size) {
        put_u32(v, riff_size);
        if (!pwrite_all(fd, v, 4, 4)) return std::unexpected(last_error_text());
    }
    if (data_size != stated) {
        put_u32(v, data_size);
        if (!pwrite_all(fd, v, 4, static_cast<off_t>(data_at))) return std::unexpected(last_error_text());
    }
    return {};
}

// --- reading ---

std::uint64_t WavInfo::total_samples() const {
    const std::uint32_t width = (bits_per_sample + 7u) / 8u;
    return width == 0 ? 0 : data_bytes / width;
}

namespace {

std::expected<WavInfo, std::string> parse_wav(std::ifstream& in) {
    in.seekg(0, std::ios::end);
    const auto file_size = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    in.seekg(0);
    std::uint8_t riff[12];
    if (!in.read(reinterpret_cast<char*>(riff), 12)) return std::unexpected(std::string("file too short"));
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return std::unexpected(std::string("not a RIFF WAVE file"));
    WavInfo info;
    bool have_fmt = false;
    for (;;) {
        std::uint8_t ch[8];
        if (!in.read(reinterpret_cast<char*>(ch), 8))
            return std::unexpected(std::string(have_fmt ? "no data chunk" : "no fmt chunk"));
        const std::uint32_t size = get_u32(ch + 4);
        // Chunks are word aligned; 64 bits, so the largest odd size does not wrap to 0.
        const std::uint64_t padded = std::uint64_t{size} + (size & 1u);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) return std::unexpected(std::string("fmt chunk too short"));
            // Only the first 26 bytes are read; the size a damaged header states is never
            // allocated, only skipped.
            const auto at = static_cast<std::uint64_t>(in.tellg());
            if (at + size > file_size) return std::unexpected(std::string("fmt chunk truncated"));
            std::uint8_t f[26] = {};
            const std::streamsize take = std::min<std::streamsize>(size, sizeof f);
            if (!in.read(reinterpret_cast<char*>(f), take)) return std::unexpected(std::string("fmt chunk truncated"));
            in.seekg(static_cast<std::streamoff>(padded - static_cast<std::uint64_t>(take)), std::ios::cur);
            info.format = get_u16(f);
            info.channels = get_u16(f + 2);
            info.sample_rate = get_u32(f + 4);
            info.bits_per_sample = get_u16(f + 14);
            // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format GUID.
            if (info.format == 0xFFFE && size >= 26) info.format = get_u16(f + 24);
            // Compressed data (ADPCM, MP3 in WAV ...) has no fixed sample width: its sizes would lie.
            if (info.format != 1 && info.format != 3)
                return std::unexpected(fmt::format("unsupported format tag {}", info.format));
            if (info.channels == 0) return std::unexpected(std::string("no channels"));
            have_fmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!have_fmt) return std::unexpected(std::string("data chunk before fmt chunk"));
            info.data_offset = static_cast<std::uint64_t>(in.tellg());
            info.data_bytes = size;
            return info;
        } else {
            // LIST, fact, cue and the like: not ours to read.
            in.seekg(static_cast<std::streamoff>(padded), std::ios::cur);
            if (!in) return std::unexpected(std::string("chunk truncated"));
        }
    }
}

}  // namespace

std::expected<WavInfo, std::string> read_wav_info(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(platform::errno_text(errno));
    return parse_wav(in);
}

std::expected<DecodedAudio, std::string> read_wav_mono(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Cannot open WAV {}: {}", path.string(), platform::errno_text(errno)));
    auto info = parse_wav(in);
    if (!info) return std::unexpected(fmt::format("Cannot open WAV {}: {}", path.string(), info.error()));

    DecodedAudio out;
    out.sample_rate = info->sample_rate;
    std::vector<std::int16_t> all;
    // Only integer samples of at most 16 bits read as 16-bit; anything wider stops at once.
    if (info->format == 1 && (info->bits_per_sample == 16 || info->bits_per_sample == 8)) {
        const std::uint32_t width = info->bits_per_sample / 8u;
        // Never trust the stated size beyond what the file holds.
        std::error_code ec;
        const auto file_size = fs::file_size(path, ec);
        const std::uint64_t available = !ec && file_size > info->data_offset ? file_size - info->data_offset : 0;
        std::vector<std::uint8_t> raw(std::min<std::uint64_t>(info->data_bytes, available));
        in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        const std::size_t n = got / width;
        all.resize(n);
        if (width == 2) {
            for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::int16_t>(get_u16(raw.data() + 2 * i));
        } else {
            for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::int16_t>(static_cast<int>(raw[i]) - 128);
        }
    }

    const std::uint16_t channels = info->channels;
    if (channels == 1) {
        out.samples = std::move(all);
        return out;
    }
    out.samples.reserve(all.size() / channels + 1);
    for (std::size_t i = 0; i < all.size(); i += channels) {
        std::int32_t sum = 0;
        const std::size_t end = std::min(all.size(), i + channels);
        for (std::size_t j = i; j < end; ++j) sum += all[j];
        out.samples.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels)));
    }
    return out;
}

std::expected<void, std::string> write_wav_file(const fs::path& path, std::span<const std::int16_t> samples,
                                                std::uint32_t sample_rate) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("Cannot create WAV: {}", last_error_text()));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    auto header = wav_header(static_cast<std::uint32_t>(samples.size()), sample_rate, 1);
    if (!write_all(fd, header.data(), header.size()))
        return std::unexpected(fmt::format("Cannot create WAV: {}", last_error_text()));
    std::vector<std::uint8_t> buf;
    constexpr std::size_t kChunk = 1 << 16;
    for (std::size_t off = 0; off < samples.size(); off += kChunk) {
        const std::size_t n = std::min(kChunk, samples.size() - off);
        buf.resize(n * 2);
        for (std::size_t i = 0; i < n; ++i) put_u16(buf.data() + 2 * i, static_cast<std::uint16_t>(samples[off + i]));
        if (!write_all(fd, buf.data(), buf.size()))
            return std::unexpected(fmt::format("Write error: {}", last_error_text()));
    }
    closer.fd = -1;
    if (::close(fd) != 0) return std::unexpected(fmt::format("Finalize error: {}", last_error_text()));
    return {};
}

// --- conversions ---

std::vector<float> samples_i16_to_f32(std::span<const std::int16_t> samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
    return out;
}

std::vector<float> samples_i32_to_f32(std::span<const std::int32_t> samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) * (1.0f / 2147483648.0f);
    return out;
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate) {
    if (samples.empty() || sample_rate == 0) return {};
    if (sample_rate == kFragmentRate) return {samples.begin(), samples.end()};
    const double ratio = sample_rate / 16000.0;
    const double want = std::max(std::round(static_cast<double>(samples.size()) / ratio), 1.0);
    const std::size_t n = want >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                              ? std::numeric_limits<std::size_t>::max()
                              : static_cast<std::size_t>(want);
    std::vector<float> out;
    out.reserve(n);
    const std::size_t len = samples.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double pos = static_cast<double>(i) * ratio;
        const auto idx = static_cast<std::size_t>(std::floor(pos));
        if (idx + 1 < len) {
            const auto frac = static_cast<float>(pos - static_cast<double>(idx));
            out.push_back((1.0f - frac) * samples[idx] + frac * samples[idx + 1]);
        } else {
            out.push_back(samples[len - 1]);
        }
    }
    return out;
}

void mix_to_mono_into(std::span<const float> in, std::uint16_t channels, std::vector<float>& out) {
    out.clear();
    if (channels <= 1) {
        out.assign(in.begin(), in.end());
        return;
    }
    const float div = static_cast<float>(channels);
    const std::size_t frames = (in.size() + channels - 1) / channels;
    out.resize(frames);
    if (channels == 2) {
        const std::size_t whole = in.size() / 2;
        for (std::size_t f = 0; f < whole; ++f) out[f] = (in[2 * f] + in[2 * f + 1]) / div;
        if (whole < frames) out[whole] = in[2 * whole] / div;
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        const std::size_t end = std::min(in.size(), (f + 1) * channels);
        for (std::size_t j = f * channels; j < end; ++j) sum += in[j];
        out[f] = sum / div;
    }
}

std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
    std::vector<float> out;
    mix_to_mono_into(interleaved, channels, out);
    return out;
}

StreamResampler::StreamResampler(std::uint32_t native_rate) : rate_(native_rate) {
    if (native_rate == 0 || native_rate == kFragmentRate) return;
    const std::uint64_t g = std::gcd<std::uint64_t>(native_rate, kFragmentRate);
    const std::uint64_t num = native_rate / g;
    den_ = kFragmentRate / g;
    whole_ = num / den_;
    part_ = num % den_;
}

void StreamResampler::process(std::span<const float> s, std::vector<float>& out) {
    if (s.empty() || rate_ == 0) return;
    if (rate_ == kFragmentRate) {
        out.insert(out.end(), s.begin(), s.end());
        consumed_ += s.size();
        return;
    }
    const std::uint64_t base = consumed_;
    const std::uint64_t end = base + s.size();
    const double den = static_cast<double>(den_);
    // next_ >= base - 1: the previous piece left at most its last sample unsettled.
    while (next_ + 1 < end) {
        const float a = next_ < base ? last_ : s[next_ - base];
        const float b = s[next_ + 1 - base];
        const auto frac = static_cast<float>(static_cast<double>(frac_) / den);
        out.push_back((1.0f - frac) * a + frac * b);
        next_ += whole_;
        frac_ += part_;
        if (frac_ >= den_) {
            frac_ -= den_;
            ++next_;
        }
    }
    last_ = s.back();
    consumed_ = end;
}

void StreamResampler::flush(std::vector<float>& out) {
    if (rate_ == 0 || rate_ == kFragmentRate) return;
    while (next_ < consumed_) {
        out.push_back(last_);
        next_ += whole_;
        frac_ += part_;
        if (frac_ >= den_) {
            frac_ -= den_;
            ++next_;
        }
    }
}

// --- external programs ---

TempWavFile::TempWavFile(TempWavFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), file_(std::exchange(other.file_, {})) {}

TempWavFile& TempWavFile::operator=(TempWavFile&& other) noexcept {
    if (this != &other) {
        remove();
        dir_ = std::exchange(other.dir_, {});
        file_ = std::exchange(other.file_, {});
    }
    return *this;
}

TempWavFile::~TempWavFile() { remove(); }

void TempWavFile::remove() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
}

std::string converter_error_text(const std::string& err) {
    std::string text = core::sanitize_utf8(err);
    return std::string(core::cut_utf8(text, 800));
}

fs::path encode_temp_path(const fs::path& output) {
    return output.parent_path() / fmt::format(".{}.m4a.part", output.stem().string());
}

bool is_encode_temp(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.size() > 10 && name.front() == '.' && name.ends_with(".m4a.part");
}

namespace {

// ffmpeg reports a last write that found the disk full and still ends with success: an MP4 then
// lacks the index it writes last, and nothing can play it.
bool last_write_failed(const std::string& err) {
    return err.find("Error writing trailer") != std::string::npos ||
           err.find("Error closing file") != std::string::npos;
}

}  // namespace

bool wav_to_m4a(const fs::path& input, const fs::path& output, platform::ProcessRunner& runner) {
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec);
    }
    // ffmpeg creates its output before it encodes: an encode cut short (disk full, a killed
    // encoder) would leave a broken m4a under the final name, hiding the intact WAV from
    // everything that looks for the m4a first. It writes a hidden name and is renamed into
    // place only once the result passed the checks.
    const fs::path temp = encode_temp_path(output);
    auto discard = [&] {
        std::error_code ec;
        fs::remove(temp, ec);
        return false;
    };
    auto result =
        runner.run("ffmpeg", {"-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i", ffmpeg_file_arg(input),
                              "-vn", "-c:a", "aac", "-b:a", "64k", "-f", "mp4", ffmpeg_file_arg(temp)});
    if (!result) {
        fmt::print(stderr, "[audio] wav_to_m4a: {}\n", result.error());
        return discard();
    }
    if (!result->success() || last_write_failed(result->err)) {
        fmt::print(stderr, "[audio] ffmpeg encode failed: {}\n", converter_error_text(result->err));
        return discard();
    }
    std::error_code ec;
    if (!fs::is_regular_file(temp, ec)) return discard();
    auto size = fs::file_size(temp, ec);
    if (ec || size < 32) return discard();
    fs::rename(temp, output, ec);
    if (ec) {
        fmt::print(stderr, "[audio] wav_to_m4a: {}\n", ec.message());
        return discard();
    }
    return true;
}

std::optional<std::string> find_decoder(platform::ProcessRunner& runner) {
    for (const char* candidate : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "ffmpeg"}) {
        auto probe = runner.run(candidate, {"-version"});
        if (probe && probe->success()) return std::string(candidate);
    }
    return std::nullopt;
}

namespace {

// ffmpeg writes a WAV's sizes last, and can end with success when that last write found the
// disk full: the file is then empty, or still holds the placeholder sizes it starts with, and
// what it holds of the samples is cut short. A decode counts only when the header's sizes are
// the file's.
bool decoded_wav_whole(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::uint8_t riff[8];
    if (!in.read(reinterpret_cast<char*>(riff), 8)) return false;
    auto info = read_wav_info(wav);
    std::error_code ec;
    const auto size = fs::file_size(wav, ec);
    return info && !ec && std::uint64_t{get_u32(riff + 4)} + 8 <= size && info->data_offset + info->data_bytes <= size;
}

std::expected<fs::path, DecodeError> run_decoder(const std::string& decoder, const fs::path& input,
                                                 const fs::path& output, platform::ProcessRunner& runner) {
    auto result =
        runner.run(decoder, {"-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i", ffmpeg_file_arg(input),
                             "-ac", "1", "-ar", "16000", "-sample_fmt", "s16", ffmpeg_file_arg(output)});
    if (!result) {
        fmt::print(stderr, "[audio] ffmpeg m4a_to_wav: {}\n", result.error());
        return std::unexpected(DecodeError{DecodeFault::Passing, result.error()});
    }
    std::error_code ec;
    if (result->success() && !last_write_failed(result->err) && fs::is_regular_file(output, ec) &&
        decoded_wav_whole(output))
        return output;
    const std::string text = converter_error_text(result->err);
    fmt::print(stderr, "[audio] ffmpeg m4a_to_wav failed: {}\n", text);
    // A run that ended with success made a file the disk cut short: the input is not to blame.
    const DecodeFault fault = result->success() ? DecodeFault::Passing : classify_decode_failure(result);
    return std::unexpected(DecodeError{fault, text});
}

// A private folder per decode: two decodes of the same stem never share a file, and nobody
// else can plant one there. The name carries the pid, so a later start can tell the folders
// of a run that has ended from those of a copy still merging.
std::optional<TempWavFile> make_decode_temp(const fs::path& input) {
    auto dir = platform::make_private_temp_dir(fmt::format("{}{}-", kDecodeDirPrefix, ::getpid()));
    if (!dir) {
        fmt::print(stderr, "[audio] m4a_to_wav: {}\n", dir.error());
        return std::nullopt;
    }
    std::string stem = input.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) stem = "audio";
    return TempWavFile(*dir, *dir / fmt::format("split_audio_{}.wav", stem));
}

std::expected<TempWavFile, DecodeError> decode_to_temp(const fs::path& input, const std::string* decoder,
                                                       platform::ProcessRunner& runner) {
    auto made_temp = make_decode_temp(input);
    if (!made_temp) return std::unexpected(DecodeError{DecodeFault::Passing, "no decode folder"});
    TempWavFile temp = std::move(*made_temp);
    if (decoder) {
        auto made = run_decoder(*decoder, input, temp.path(), runner);
        if (!made) return std::unexpected(made.error());
    } else if (!run_ffmpeg_to_wav(input, temp.path(), runner)) {
        return std::unexpected(DecodeError{DecodeFault::Passing, "failed to decode"});
    }
    return temp;
}

bool names_any(const std::string& text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace

std::size_t remove_stale_decode_dirs() {
    std::error_code ec;
    const fs::path tmp = platform::temp_dir();
    std::size_t removed = 0;
    for (fs::directory_iterator it(tmp, ec), e; !ec && it != e; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kDecodeDirPrefix)) continue;
        // "<prefix><pid>-XXXXXX": a name without a pid is not one of these folders.
        const std::string rest = name.substr(std::strlen(kDecodeDirPrefix));
        const auto dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos ||
            !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dash),
                         [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (dash > 9) continue;  // beyond any pid
        const auto pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        // Ours only: a real folder (not a link) of this user, as mkdtemp made it.
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        // A live process of that pid may be a copy decoding into it; a reused pid only keeps a
        // leftover for one more start.
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno == EPERM) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (!rm) ++removed;
    }
    if (removed > 0) fmt::print("[kestan] removed {} decode folder(s) of earlier runs\n", removed);
    return removed;
}

DecodeFault classify_decode_failure(const std::expected<platform::ProcessResult, std::string>& run) {
    // Not started, or ended by a signal (the stall limit, a kill): nothing was said of the file.
    if (!run || run->exit_code < 0 || run->success()) return DecodeFault::Passing;
    const std::string& err = run->err;
    // The machine's causes come first: a full disk can also leave an output ffmpeg then calls
    // invalid.
    if (names_any(err, {"No space left on device", "Disk quota exceeded", "Cannot allocate memory",
                        "Too many open files", "Resource temporarily unavailable", "Read-only file system",
                        "Input/output error", "Permission denied", "No such file or directory", "Error writing trailer",
                        "Error closing file", "Error opening output"}))
        return DecodeFault::Passing;
    // What ffmpeg says of an input it cannot read as audio: a cut-short MP4 lacks its index
    // ("moov atom not found"), a mangled one fails its header, and any input it cannot parse is
    // "Invalid data found when processing input".
    if (names_any(err, {"Invalid data found when processing input", "moov atom not found", "error reading header",
                        "partial file", "Truncating packet", "Invalid NAL unit", "Header missing",
                        "could not find codec parameters", "does not contain any stream"}))
        return DecodeFault::Damaged;
    return DecodeFault::Passing;
}

std::optional<fs::path> run_ffmpeg_to_wav(const fs::path& input, const fs::path& output,
                                          platform::ProcessRunner& runner) {
    auto decoder = find_decoder(runner);
    if (!decoder) return std::nullopt;
    auto made = run_decoder(*decoder, input, output, runner);
    if (!made) return std::nullopt;
    return *made;
}

std::optional<TempWavFile> m4a_to_wav(const fs::path& input, platform::ProcessRunner& runner) {
    auto made = decode_to_temp(input, nullptr, runner);
    if (!made) return std::nullopt;
    return std::move(*made);
}

std::optional<TempWavFile> m4a_to_wav(const fs::path& input, const std::string& decoder,
                                      platform::ProcessRunner& runner) {
    auto made = decode_to_temp(input, &decoder, runner);
    if (!made) return std::nullopt;
    return std::move(*made);
}

std::expected<TempWavFile, DecodeError> m4a_to_wav_checked(const fs::path& input, const std::string& decoder,
                                                           platform::ProcessRunner& runner) {
    return decode_to_temp(input, &decoder, runner);
}

std::vector<std::expected<TempWavFile, DecodeError>> m4a_files_to_wav(const std::vector<fs::path>& inputs,
                                                                      const std::string& decoder,
                                                                      platform::ProcessRunner& runner) {
    std::vector<std::expected<TempWavFile, DecodeError>> out;
    if (inputs.size() > 1) {
        std::vector<std::string> args = {"-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
        for (const auto& in : inputs) {
            args.push_back("-i");
            args.push_back(ffmpeg_file_arg(in));
        }
        bool temps_made = true;
        for (std::size_t k = 0; k < inputs.size() && temps_made; ++k) {
            auto temp = make_decode_temp(inputs[k]);
            if (!temp)
                temps_made = false;
            else
                out.push_back(std::move(*temp));
        }
        if (temps_made) {
            for (std::size_t k = 0; k < inputs.size(); ++k) {
                args.insert(args.end(), {"-map", fmt::format("{}:a:0", k), "-ac", "1", "-ar", "16000", "-sample_fmt",
                                         "s16", ffmpeg_file_arg(out[k]->path())});
            }
            auto result = runner.run(decoder, args);
            bool all = result && result->success();
            std::error_code ec;
            for (std::size_t k = 0; all && k < out.size(); ++k)
                all = fs::is_regular_file(out[k]->path(), ec) && decoded_wav_whole(out[k]->path());
            if (all) return out;
        }
        out.clear();
    }
    std::optional<DecodeError> stopped;
    for (const auto& in : inputs) {
        if (stopped) {
            out.push_back(std::unexpected(*stopped));
            continue;
        }
        out.push_back(m4a_to_wav_checked(in, decoder, runner));
        if (!out.back() && out.back().error().fault == DecodeFault::Passing) stopped = out.back().error();
    }
    return out;
}

// --- streamed encode ---

bool M4aStreamEncoder::start(const fs::path& output, std::uint32_t sample_rate, platform::ProcessRunner& runner,
                             bool log_failure) {
    abandon();
    output_ = output;
    sample_rate_ = sample_rate;
    temp_ = encode_temp_path(output);
    write_failed_ = false;
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec);
    }
    // Raw samples need no header, whose sizes are not known before the last piece.
    auto proc = runner.start_fed("ffmpeg", {"-nostdin",  "-y",    "-hide_banner",
                                            "-loglevel", "error", "-f",
                                            "s16le",     "-ar",   std::to_string(sample_rate),
                                            "-ac",       "1",     "-i",
                                            "pipe:0",    "-vn",   "-c:a",
                                            "aac",       "-b:a",  "64k",
                                            "-f",        "mp4",   ffmpeg_file_arg(temp_)});
    if (!proc) {
        if (log_failure) fmt::print(stderr, "[audio] wav_to_m4a: {}\n", proc.error());
        return false;
    }
    proc_ = std::move(*proc);
    return true;
}

bool M4aStreamEncoder::write(std::span<const std::int16_t> samples) {
    if (!proc_ || write_failed_) return false;
    bytes_.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto u = static_cast<std::uint16_t>(samples[i]);
        bytes_[2 * i] = static_cast<char>(u & 0xFF);
        bytes_[2 * i + 1] = static_cast<char>(u >> 8);
    }
    if (!proc_->write(bytes_)) write_failed_ = true;
    return !write_failed_;
}

bool M4aStreamEncoder::finish() {
    if (!proc_) return false;
    auto result = proc_->finish();
    proc_.reset();
    auto discard = [&] {
        std::error_code ec;
        fs::remove(temp_, ec);
        return false;
    };
    if (!result.success() || last_write_failed(result.err)) {
        fmt::print(stderr, "[audio] ffmpeg encode failed: {}\n", converter_error_text(result.err));
        return discard();
    }
    if (write_failed_) return discard();
    std::error_code ec;
    if (!fs::is_regular_file(temp_, ec)) return discard();
    auto size = fs::file_size(temp_, ec);
    if (ec || size < 32) return discard();
    fs::rename(temp_, output_, ec);
    if (ec) {
        fmt::print(stderr, "[audio] wav_to_m4a: {}\n", ec.message());
        return discard();
    }
    return true;
}

void M4aStreamEncoder::abandon() {
    if (!proc_) return;
    proc_.reset();  // kills the encoder and waits for it
    std::error_code ec;
    fs::remove(temp_, ec);
}

std::expected<DecodedAudio, std::string> decode_audio_samples(const fs::path& path, platform::ProcessRunner& runner) {
    const std::string ext = lower_extension(path);
    if (ext == "wav") return read_wav_mono(path);
    if (ext == "m4a") {
        auto temp = m4a_to_wav(path, runner);
        if (!temp) return std::unexpected(fmt::format("无法把 {} 转为 WAV", path.string()));
        return read_wav_mono(temp->path());
    }
    return std::unexpected(fmt::format("暂不支持的音频格式: {}", ext));
}

std::expected<double, std::string> audio_duration(const fs::path& path, platform::ProcessRunner& runner) {
    const std::string ext = lower_extension(path);
    if (ext == "wav") {
        auto info = read_wav_info(path);
        if (!info) return std::unexpected(fmt::format("Cannot read WAV: {}", info.error()));
        if (info->sample_rate == 0) return std::unexpected(std::string("Cannot read WAV: sample rate is 0"));
        return static_cast<double>(info->total_samples() / info->channels) / info->sample_rate;
    }
    if (ext == "m4a" || ext == "mp3" || ext == "ogg" || ext == "aac") {
        auto result = runner.run("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                             "default=noprint_wrappers=1:nokey=1", ffmpeg_file_arg(path)});
        if (result && result->success()) {
            std::string text = core::trim_copy(core::sanitize_utf8(result->out));
            if (!text.empty()) {
                char* end = nullptr;
                errno = 0;
                double v = std::strtod(text.c_str(), &end);
                if (end == text.c_str() + text.size() && errno == 0) return v;
            }
        }
    }
    return std::unexpected(fmt::format("unsupported or unreadable audio: {}", path.string()));
}

}  // namespace kestan::recording
