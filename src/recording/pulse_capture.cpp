#include "recording/pulse_capture.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace kestan::recording {

namespace {

// Audio is handed on in buffers of one detector block (2,048 samples at 16 kHz, 128 ms):
// listening all day wakes the recorder eight times a second rather than fifty, and the
// 64-buffer channel holds 8 s. The server is asked for pieces of that size too; smaller ones
// (a graph quantum of 20 ms) are joined here, and a buffer goes on as soon as the audio so far
// reaches the next whole block, so each wake-up completes one block at the moment the plain
// pieces would have, and the level rows keep their once-a-second pace.
constexpr pa_usec_t kFragmentUsec = 128'000;

std::string context_error(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

SampleFormat format_of(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_S16NE: return SampleFormat::I16;
        case PA_SAMPLE_S32NE: return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32NE: return SampleFormat::F32;
        // The server converts, so anything else is taken as float.
        default: return SampleFormat::F32;
    }
}

pa_sample_format_t pulse_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        default: return PA_SAMPLE_FLOAT32NE;
    }
}

struct SourceInfo {
    std::string name;
    std::string description;
    pa_sample_spec sample{};
    // The monitor of an output: what the speakers play, never a microphone.
    bool monitor = false;
};

}  // namespace

struct PulseCaptureHost::Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;

    ~Connection() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (ctx) {
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    bool ready() {
        pa_threaded_mainloop_lock(loop);
        const bool ok = pa_context_get_state(ctx) == PA_CONTEXT_READY;
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    // Waits (main loop locked) for an operation, or for the context to fail.
    void wait_for(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)))
            pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    std::optional<std::string> default_source_name() {
        struct Out {
            pa_threaded_mainloop* loop;
            std::optional<std::string> name;
        } out{loop, std::nullopt};
        pa_threaded_mainloop_lock(loop);
        wait_for(pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info* i, void* u) {
                auto* o = static_cast<Out*>(u);
                if (i && i->default_source_name) o->name = i->default_source_name;
                pa_threaded_mainloop_signal(o->loop, 0);
            },
            &out));
        pa_threaded_mainloop_unlock(loop);
        return out.name;
    }

    // One named source, or every source (empty name).
    std::vector<SourceInfo> sources(const std::string& only) {
        struct Out {
            pa_threaded_mainloop* loop;
            std::vector<SourceInfo> list;
        } out{loop, {}};
        auto cb = [](pa_context*, const pa_source_info* i, int eol, void* u) {
            auto* o = static_cast<Out*>(u);
            if (eol == 0 && i)
                o->list.push_back(SourceInfo{i->name ? i->name : "", i->description ? i->description : "",
                                             i->sample_spec, i->monitor_of_sink != PA_INVALID_INDEX});
            if (eol != 0) pa_threaded_mainloop_signal(o->loop, 0);
        };
        pa_threaded_mainloop_lock(loop);
        if (only.empty())
            wait_for(pa_context_get_source_info_list(ctx, cb, &out));
        else
            wait_for(pa_context_get_source_info_by_name(ctx, only.c_str(), cb, &out));
        pa_threaded_mainloop_unlock(loop);
        return out.list;
    }
};

namespace {

using Connection = PulseCaptureHost::Connection;

class PulseStream final : public InputStream {
public:
    PulseStream(std::shared_ptr<Connection> conn, std::string source, SampleFormat format, DataCallback on_data,
                ErrorCallback on_error)
        : conn_(std::move(conn)),
          source_(std::move(source)),
          format_(format),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}
    ~PulseStream() override { stop(); }

    std::expected<void, std::string> create(const InputConfig& config) {
        sample_format_.format = pulse_format(config.format);
        sample_format_.rate = config.sample_rate;
        sample_format_.channels = static_cast<std::uint8_t>(config.channels);
        if (!pa_sample_spec_valid(&sample_format_)) return std::unexpected(std::string("invalid sample format"));
        buffer_bytes_ = pa_usec_to_bytes(kFragmentUsec, &sample_format_);
        next_boundary_ = buffer_bytes_;
        pending_.reserve(buffer_bytes_ + pa_usec_to_bytes(50'000, &sample_format_));
        pa_threaded_mainloop_lock(conn_->loop);
        stream_ = pa_stream_new(conn_->ctx, "kestan-recorder", &sample_format_, nullptr);
        if (!stream_) {
            std::string err = context_error(conn_->ctx);
            pa_threaded_mainloop_unlock(conn_->loop);
            return std::unexpected(err);
        }
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
        pa_threaded_mainloop_unlock(conn_->loop);
        return {};
    }

    std::expected<void, std::string> play() override {
        pa_threaded_mainloop_lock(conn_->loop);
        if (!stream_) {
            pa_threaded_mainloop_unlock(conn_->loop);
            return std::unexpected(std::string("stream released"));
        }
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // server defaults, except the fragment
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_format_));
        // A microphone unplugged ends the stream: the server would otherwise move it to what is
        // left, often the speakers' monitor.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source_.empty() ? nullptr : source_.c_str(), &attr, flags) < 0) {
            std::string err = context_error(conn_->ctx);
            pa_threaded_mainloop_unlock(conn_->loop);
            return std::unexpected(err);
        }
        pa_stream_state_t st;
        while ((st = pa_stream_get_state(stream_)) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(conn_->loop);
        std::expected<void, std::string> result;
        if (st == PA_STREAM_READY)
            started_ = true;
        else
            result = std::unexpected(context_error(conn_->ctx));
        pa_threaded_mainloop_unlock(conn_->loop);
        return result;
    }

    void stop() override {
        pa_threaded_mainloop_lock(conn_->loop);
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        pa_threaded_mainloop_unlock(conn_->loop);
    }

private:
    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->started_ && self->on_error_)
            self->on_error_(context_error(self->conn_->ctx));
        pa_threaded_mainloop_signal(self->conn_->loop, 0);
    }

    // A server that moves the stream all the same (to another source, or the monitor of an
    // output once the microphone has gone): nothing is handed on from the new source, and the
    // stream ends as for a vanished device; the capture loop then opens the default input,
    // which is never a monitor.
    static void on_moved(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        if (self->moved_) return;
        self->moved_ = true;
        const char* to = pa_stream_get_device_name(s);
        if (self->on_error_) self->on_error_(std::string("the stream was moved to ") + (to ? to : "another source"));
    }

    // Takes what the call announces (usually one piece): every call into the library costs
    // it a system call, and a piece that arrives meanwhile announces itself.
    static void on_read(pa_stream* s, std::size_t readable, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        while (readable > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0) {
                if (self->on_error_) self->on_error_(context_error(self->conn_->ctx));
                return;
            }
            if (n == 0) break;
            // A hole (no data) is skipped; so is all audio once the stream was moved.
            if (data && self->on_data_ && !self->moved_) self->collect(data, n);
            pa_stream_drop(s);
            readable -= std::min(readable, n);
        }
    }

    // Joins the server's pieces until the audio taken so far reaches the next whole block; a
    // piece that reaches it alone goes on as it came.
    void collect(const void* data, std::size_t bytes) {
        taken_ += bytes;
        if (taken_ < next_boundary_) {
            const auto* p = static_cast<const unsigned char*>(data);
            pending_.insert(pending_.end(), p, p + bytes);
            return;
        }
        while (next_boundary_ <= taken_) next_boundary_ += buffer_bytes_;
        if (pending_.empty()) return deliver(data, bytes);
        const auto* p = static_cast<const unsigned char*>(data);
        pending_.insert(pending_.end(), p, p + bytes);
        deliver(pending_.data(), pending_.size());
        pending_.clear();
    }

    void deliver(const void* data, std::size_t bytes) {
        switch (format_) {
            case SampleFormat::I16:
                on_data_(InputSamples(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data),
                                                                    bytes / sizeof(std::int16_t))));
                break;
            case SampleFormat::I32:
                on_data_(InputSamples(std::span<const std::int32_t>(static_cast<const std::int32_t*>(data),
                                                                    bytes / sizeof(std::int32_t))));
                break;
            default:
                on_data_(InputSamples(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float))));
                break;
        }
    }

    std::shared_ptr<Connection> conn_;
    std::string source_;
    SampleFormat format_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    pa_sample_spec sample_format_{};
    std::size_t buffer_bytes_ = 0;        // one block's worth
    std::uint64_t taken_ = 0;             // bytes of audio taken from the server so far
    std::uint64_t next_boundary_ = 0;     // where the next block ends, in those bytes
    std::vector<unsigned char> pending_;  // whole frames: the server sends no partial ones
    pa_stream* stream_ = nullptr;
    bool started_ = false;
    bool moved_ = false;  // set on the main loop's thread, read there only
};

class PulseDevice final : public InputDevice {
public:
    PulseDevice(std::shared_ptr<Connection> conn, SourceInfo info) : conn_(std::move(conn)), info_(std::move(info)) {}

    std::expected<std::string, std::string> name() const override {
        if (!info_.description.empty()) return info_.description;
        if (!info_.name.empty()) return info_.name;
        return std::unexpected(std::string("source has no name"));
    }

    std::expected<InputConfig, std::string> default_input_config() const override {
        if (!pa_sample_spec_valid(&info_.sample))
            return std::unexpected(std::string("source has no valid sample format"));
        return InputConfig{info_.sample.rate, info_.sample.channels, format_of(info_.sample.format)};
    }

    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                                DataCallback on_data,
                                                                                ErrorCallback on_error) override {
        if (!conn_->ready()) return std::unexpected(std::string("sound server connection lost"));
        auto stream =
            std::make_unique<PulseStream>(conn_, info_.name, config.format, std::move(on_data), std::move(on_error));
        if (auto r = stream->create(config); !r) return std::unexpected(r.error());
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    std::shared_ptr<Connection> conn_;
    SourceInfo info_;
};

}  // namespace

PulseCaptureHost::PulseCaptureHost(std::string app_name) : app_name_(std::move(app_name)) {}

PulseCaptureHost::~PulseCaptureHost() = default;

std::expected<std::shared_ptr<PulseCaptureHost::Connection>, std::string> PulseCaptureHost::connection() {
    std::lock_guard g(mu_);
    if (conn_ && conn_->ready()) return conn_;
    conn_.reset();
    auto c = std::make_shared<Connection>();
    c->loop = pa_threaded_mainloop_new();
    if (!c->loop) return std::unexpected(std::string("cannot create the PulseAudio main loop"));
    c->ctx = pa_context_new(pa_threaded_mainloop_get_api(c->loop), app_name_.c_str());
    if (!c->ctx) return std::unexpected(std::string("cannot create a PulseAudio context"));
    pa_context_set_state_callback(
        c->ctx, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
        c->loop);
    if (pa_context_connect(c->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected("cannot connect to the sound server: " + context_error(c->ctx));
    pa_threaded_mainloop_lock(c->loop);
    if (pa_threaded_mainloop_start(c->loop) < 0) {
        pa_threaded_mainloop_unlock(c->loop);
        return std::unexpected(std::string("cannot start the PulseAudio main loop"));
    }
    pa_context_state_t st;
    while ((st = pa_context_get_state(c->ctx)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st))
        pa_threaded_mainloop_wait(c->loop);
    std::string err = st == PA_CONTEXT_READY ? std::string() : context_error(c->ctx);
    pa_threaded_mainloop_unlock(c->loop);
    if (!err.empty()) return std::unexpected("cannot connect to the sound server: " + err);
    conn_ = c;
    return c;
}

std::expected<void, std::string> PulseCaptureHost::connect() {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    return {};
}

std::shared_ptr<InputDevice> PulseCaptureHost::default_input_device() {
    auto c = connection();
    if (!c) return nullptr;
    auto name = (*c)->default_source_name();
    if (!name || name->empty()) return nullptr;
    auto list = (*c)->sources(*name);
    // Without a microphone the sound server may make an output's monitor the default; recording
    // what the speakers play is not what the user asked for.
    if (list.empty() || list.front().monitor) return nullptr;
    return std::make_shared<PulseDevice>(*c, std::move(list.front()));
}

std::vector<std::shared_ptr<InputDevice>> PulseCaptureHost::input_devices() {
    std::vector<std::shared_ptr<InputDevice>> out;
    auto c = connection();
    if (!c) return out;
    for (auto& s : (*c)->sources({}))
        if (!s.monitor) out.push_back(std::make_shared<PulseDevice>(*c, std::move(s)));
    return out;
}

}  // namespace kestan::recording
