#include "recording/state_machine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace kestan::recording {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::expected<std::uint64_t, std::string> StatvfsDiskSpaceProbe::free_bytes(const fs::path& folder) {
    return platform::free_space(folder);
}

void push_preroll(RecordingControl& c, std::span<const float> block) {
    if (block.empty()) return;
    c.preroll_samples += block.size();
    // Reuse the storage of the block that falls out, if any.
    std::vector<float> copy;
    if (c.preroll_samples > c.preroll_limit && !c.preroll.empty()) {
        copy = std::move(c.preroll.front());
        c.preroll.pop_front();
        c.preroll_samples -= std::min(c.preroll_samples, copy.size());
    }
    copy.assign(block.begin(), block.end());
    c.preroll.push_back(std::move(copy));
    while (c.preroll_samples > c.preroll_limit) {
        if (c.preroll.empty()) {
            c.preroll_samples = 0;
            break;
        }
        c.preroll_samples -= std::min(c.preroll_samples, c.preroll.front().size());
        c.preroll.pop_front();
    }
}

std::pair<fs::path, fs::path> recording_file_paths(const fs::path& save_dir, const platform::Clock& clock) {
    std::error_code ec;
    fs::create_directories(save_dir, ec);
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    // Names have a resolution of one second; a second fragment in the same second (a manual
    // stop and start, a rotation right after a start) must not overwrite the first.
    for (unsigned n = 1;; ++n) {
        std::string base = n == 1 ? fmt::format("rec_{}", stamp) : fmt::format("rec_{}_{}", stamp, n);
        fs::path m4a = save_dir / (base + ".m4a");
        fs::path wav = save_dir / (base + ".wav");
        if (!fs::exists(m4a, ec) && !fs::exists(wav, ec)) return {m4a, wav};
    }
}

double silence_window_sec(double d, double min, double max) {
    if (min >= max) return min;
    const double a = std::min(min + 20.0, max);
    const double b = std::min(min + 50.0, max);
    auto smooth = [](double t) {
        t = std::min(t, 1.0);
        return t * t * (3.0 - 2.0 * t);
    };
    if (d <= 300.0) return min + (a - min) * smooth(d / 300.0);
    if (d <= 330.0) return a + (b - a) * smooth((d - 300.0) / 30.0);
    return b + (max - b) * smooth(std::max((d - 330.0) / 300.0, 0.0));
}

StreamRecorder::StreamRecorder(Deps deps, core::RecorderSettings settings, InputConfig config, std::string device_name)
    : deps_(deps),
      settings_(std::move(settings)),
      config_(config),
      device_name_(std::move(device_name)),
      detector_(VoiceActivityDetector::from_settings(settings_)),
      resampler_(config_.sample_rate) {}

void StreamRecorder::log_out(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void StreamRecorder::log_err(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
}

void StreamRecorder::on_stream_started() {
    detector_.reset();
    if (ListeningMemory* memory = deps_.memory) {
        if (memory->detector) detector_.resume_learning(*memory->detector);
        memory->detector.reset();
    }
    const Instant now = deps_.clock.steady_now();
    stream_start_ = last_buffer_at_ = last_audible_ = last_device_check_ = last_level_row_ = last_disk_check_ = now;
    acc_.clear();
    acc_pos_ = 0;
    resampler_ = StreamResampler(config_.sample_rate);
    level_sum_ = 0.0;
    level_count_ = 0;
    warmup_logged_ = false;
    row_due_ = false;
    (void)wall_clock_step(now);
}

void StreamRecorder::mix_and_resample(std::span<const float> interleaved) {
    std::span<const float> mono = interleaved;
    if (config_.channels > 1) {
        mix_to_mono_into(interleaved, config_.channels, mono_);
        mono = mono_;
    }
    resampler_.process(mono, acc_);
}

StreamFlow StreamRecorder::on_buffer(std::span<const float> interleaved) {
    last_buffer_at_ = deps_.clock.steady_now();
    mix_and_resample(interleaved);
    StreamFlow flow = StreamFlow::Continue;
    while (acc_.size() - acc_pos_ >= kBlockSamples) {
        std::span<const float> block(acc_.data() + acc_pos_, kBlockSamples);
        acc_pos_ += kBlockSamples;
        if (process_block(block) == StreamFlow::EndStream) {
            flow = StreamFlow::EndStream;
            break;
        }
    }
    // Keep the remainder at the front.
    if (acc_pos_ > 0) {
        acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(acc_pos_));
        acc_pos_ = 0;
    }
    return flow;
}

void StreamRecorder::publish() {
    deps_.handle.set_live_input_level(detector_.last_level);
    deps_.handle.set_live_noise_floor(detector_.effective_noise_floor());
}

void StreamRecorder::count_level(double level, bool recording, const std::optional<std::string>& path) {
    level_sum_ += level;
    ++level_count_;
    const Instant now = deps_.clock.steady_now();
    const bool due = now - last_level_row_ >= 1s;
    const bool opens_fragment = row_due_ && path && open_;
    if (due || opens_fragment) {
        const double mean = level_sum_ / static_cast<double>(std::max<std::size_t>(level_count_, 1));
        // A fragment's rows count its samples from its first one; the merge places the audio
        // by them.
        const double ts = path && open_
                              ? open_->origin + static_cast<double>(open_->wav.frames_written()) / kFragmentRate
                              : std::max(deps_.clock.unix_seconds(), 0.0);
        deps_.levels.store_volume_sample(ts, mean, recording, path);
        level_sum_ = 0.0;
        level_count_ = 0;
        row_due_ = false;
        // Rows keep a one-second pace: counting from the block that made this row would add
        // the part of a block each row waits for (a row every 1.024 s with 128 ms blocks, and
        // whole seconds without one). After a stall, or a row that opened a fragment, the pace
        // starts again from now.
        last_level_row_ += 1s;
        if (!due || now - last_level_row_ >= 1s) last_level_row_ = now;
    }
}

std::optional<double> StreamRecorder::wall_clock_step(Instant now) {
    const double offset = deps_.clock.unix_seconds() - std::chrono::duration<double>(now.time_since_epoch()).count();
    const double moved = offset - clock_offset_;
    clock_offset_ = offset;
    if (std::abs(moved) > kClockStepSec) return moved;
    return std::nullopt;
}

StreamFlow StreamRecorder::process_block(std::span<const float> block) {
    const Instant now = deps_.clock.steady_now();
    // A step of the wall clock (or a sleep, which it runs on through) ends the fragment there:
    // the next one begins on the new clock, so the rows the timeline shows hold their audio.
    // Before this block's row, which must not name the old fragment at a time of the new clock.
    if (const auto moved = wall_clock_step(now); moved && open_) {
        log_err(fmt::format("[recorder] wall clock moved {:+.1f}s, continuing in a new fragment", *moved));
        (void)next_fragment(std::max(deps_.clock.unix_seconds(), 0.0), now);
    }
    if (since(stream_start_, now) < kWarmupSec) {
        (void)detector_.process_vad_block(block);
        publish();
        if (detector_.last_level > kNearZeroLevel) heard(now);
        count_level(detector_.last_level, false, std::nullopt);
        push_preroll(control_, block);
        return StreamFlow::Continue;
    }
    if (!warmup_logged_) {
        warmup_logged_ = true;
        log_out(fmt::format("[recorder] warmup ended, native_rate={} level={:.6f}", config_.sample_rate,
                            detector_.last_level));
    }
    const bool silent = detector_.process_vad_block(block);
    publish();
    const double level = detector_.last_level;
    const bool voice_like = is_voice_like(block, level, detector_.effective_noise_floor());
    if (level > kNearZeroLevel) heard(now);
    std::uint64_t* streak = deps_.near_silent_streams;
    if (since(last_audible_, now) > (streak && *streak > 0 ? kMutedReopenSec : kNearZeroReopenSec)) {
        if (!streak || (*streak)++ == 0) log_err("[recorder] near-zero input for too long, reopening stream");
        return StreamFlow::EndStream;
    }
    const RecorderState state = deps_.handle.get_recorder_state();
    count_level(level, state == RecorderState::Recording, row_path_);
    decide_block(block, silent, level, voice_like, state);
    return StreamFlow::Continue;
}

void StreamRecorder::heard(Instant now) {
    last_audible_ = now;
    std::uint64_t* streak = deps_.near_silent_streams;
    if (!streak || *streak == 0) return;
    log_err(fmt::format("[recorder] audible input again after {} near-silent streams", *streak));
    *streak = 0;
}

void StreamRecorder::decide_block(std::span<const float> block, bool silent, double level, bool voice_like,
                                  RecorderState state) {
    // A stop has landed while this buffer was being cut into blocks: the stream ends after it.
    // Nothing is decided any more (loud speech must not start a fragment, nor a rotation open
    // one), but the audio captured before the stop still goes into the open fragment.
    if (deps_.handle.stop_requested.load()) {
        if (open_) (void)append_stream_wav(open_->wav, block);
        return;
    }
    const Instant now = deps_.clock.steady_now();
    if (state == RecorderState::Recording) {
        decide_recording(block, silent, level, voice_like, now);
        return;
    }

    bool quick = false;
    if (control_.rearm_since) {
        if (since(*control_.rearm_since, now) > 30.0) {
            control_.rearm_since.reset();
            control_.rearm_count = 0;
        } else {
            if (silent && !voice_like) {
                control_.rearm_count = 0;
            } else if (++control_.rearm_count >= control_.rearm_blocks) {
                quick = true;
                control_.rearm_since.reset();
                control_.rearm_count = 0;
            }
        }
    }
    const bool onset = detector_.loud_streak >= detector_.onset_blocks;
    const bool manual = deps_.handle.take_manual_start();
    if (!quick && !onset && !manual) {
        push_preroll(control_, block);
        return;
    }
    if (manual) log_out("[recorder] manual recording requested");
    start_recording(block, now);
}

void StreamRecorder::start_recording(std::span<const float> block, Instant now) {
    // Someone else moved the state (a stop, the watchdog) while a fragment was open: finish
    // it before a new one starts, never drop it unfinished.
    if (open_) finalize_recording();

    detector_.silence_flags.clear();
    detector_.loud_streak = 0;

    auto [m4a, wav_path] = recording_file_paths(settings_.save_dir, deps_.clock);
    row_path_ = m4a.string();
    auto wav = create_stream_wav(wav_path);
    if (!wav) {
        log_err(fmt::format("[recorder] failed to create wav: {}", wav.error()));
        deps_.handle.set_last_error(kErrRecordingWriteFailed);
        row_path_.reset();
        return;
    }
    // The state this block was decided on was read before a stop that has come in since:
    // nothing starts after a stop.
    if (!deps_.handle.set_recorder_state_unless_stopping(RecorderState::Recording)) {
        {
            StreamWav unused = std::move(*wav);
        }
        std::error_code ec;
        fs::remove(wav_path, ec);
        row_path_.reset();
        return;
    }

    std::deque<std::vector<float>> pre = std::move(control_.preroll);
    control_.preroll.clear();
    control_.preroll_samples = 0;
    std::size_t total = 0;
    for (const auto& b : pre) total += b.size();
    const double p = static_cast<double>(total) / 16000.0;

    const Instant run_start = now - std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(p));
    if (!control_.run_started_at) control_.run_started_at = run_start;
    control_.silence_since.reset();
    control_.rearm_since.reset();
    control_.rearm_count = 0;

    const double origin = std::max(deps_.clock.unix_seconds(), 0.0) - p;
    if (p > 0.0) deps_.levels.store_volume_sample(origin, 0.0, true, row_path_);

    for (const auto& b : pre) (void)append_stream_wav(*wav, b);
    (void)append_stream_wav(*wav, block);

    open_ = OpenRecording{m4a, wav_path, now, std::move(*wav), origin};
    header_refresh_at_ = now;
    sync_at_ = now;

    if (!detector_.noise.pinned_floor) detector_.noise.pinned_floor = detector_.noise_floor_percentile();
    level_window_.clear();
    floor_raise_count_ = 0;
    floor_check_at_ = now;

    log_out("[recorder] recording started");
}

void StreamRecorder::decide_recording(std::span<const float> block, bool silent, double level, bool voice_like,
                                      Instant now) {
    if (deps_.handle.take_manual_stop()) {
        stop(StopKind::Manual);
        return;
    }
    if (!open_) {
        log_err("[recorder] inconsistent state: Recording without open file; recovering to Listening");
        stop(StopKind::Inconsistent);
        return;
    }
    if (auto w = append_stream_wav(open_->wav, block); !w) {
        log_err(fmt::format("[recorder] write error: {}", w.error()));
        stop(StopKind::WriteError);
        return;
    }

    if (since(open_->started_at, now) >= kRotationSec) {
        log_out("[recorder] max duration reached, rotating file");
        // The next fragment goes on from the last sample of this one, unless the sound card's
        // clock has drifted that far from the wall clock.
        const double wall = std::max(deps_.clock.unix_seconds(), 0.0);
        const double follows = open_->origin + static_cast<double>(open_->wav.frames_written()) / kFragmentRate;
        (void)next_fragment(std::abs(wall - follows) > kClockStepSec ? wall : follows, now);
        return;
    }

    if (since(header_refresh_at_, now) >= settings_.header_refresh_sec) {
        (void)refresh_wav_header(open_->wav);
        header_refresh_at_ = now;
    }
    if (deps_.syncer && since(sync_at_, now) >= kFragmentSyncSec) {
        deps_.syncer->request_sync(open_->wav);
        sync_at_ = now;
    }

    if (settings_.voice_guard_enabled && voice_like)
        voice_hold_ = 6;
    else if (voice_hold_ > 0)
        --voice_hold_;

    if (level_window_.size() >= kLevelWindow) level_window_.pop_front();
    level_window_.push_back(level);

    if (now - floor_check_at_ >= 1s) {
        floor_check_at_ = now;
        const double cur = detector_.effective_noise_floor();
        if (level_window_.size() < kLevelWindow) {
            floor_raise_count_ = 0;
        } else {
            double buf[kLevelWindow];
            std::copy(level_window_.begin(), level_window_.end(), buf);
            const double p = percentile_10(std::span<const double>(buf, level_window_.size()));
            if (p > 1.2 * cur) {
                if (++floor_raise_count_ >= 3) {
                    floor_raise_count_ = 0;
                    const double raised = std::min(p, 8.0 * cur);
                    if (raised > cur) {
                        log_out(fmt::format("[recorder] noise floor raised: {:.6f} -> {:.6f} (10th percentile {:.6f})",
                                            cur, raised, p));
                        detector_.noise.pinned_floor = raised;
                    }
                }
            } else {
                floor_raise_count_ = 0;
            }
        }
    }

    const double d = control_.run_started_at ? std::max(since(*control_.run_started_at, now), 0.0) : 0.0;
    const double w = silence_window_sec(d, settings_.silence_stop_min_sec, settings_.silence_stop_max_sec);
    const auto n = static_cast<std::size_t>(std::ceil(w / kBlockSec));
    double r = 0.0;
    if (n > 0 && detector_.silence_flags.size() >= n)
        r = static_cast<double>(detector_.silent_among_newest(n)) / static_cast<double>(n);

    if (voice_hold_ > 0 && r >= kStopRatio && settings_.voice_guard_enabled) {
        // The guard holds: a full window must be collected again.
        detector_.silence_flags.clear();
        detector_.loud_streak = 0;
        control_.silence_since.reset();
    } else if (!silent || r < kStopRatio) {
        control_.silence_since.reset();
    } else if (!control_.silence_since) {
        control_.silence_since = now;
    } else if (since(*control_.silence_since, now) >= kHangoverSec) {
        log_out(fmt::format(
            "[recorder] silence ratio {:.0f}% >= {:.0f}% in {:.1f}s window plus {:.0f}s hangover, stopping recording",
            100.0 * r, 85.0, w, kHangoverSec));
        stop(StopKind::Silence);
    }
}

bool StreamRecorder::next_fragment(double origin, Instant now) {
    finalize_recording();
    auto [m4a, wav_path] = recording_file_paths(settings_.save_dir, deps_.clock);
    row_path_ = m4a.string();
    auto wav = create_stream_wav(wav_path);
    if (!wav) {
        log_err(fmt::format("[recorder] failed to create next wav: {}", wav.error()));
        deps_.handle.set_last_error(kErrRecordingWriteFailed);
        row_path_.reset();
        stop(StopKind::FailedRotation);
        return false;
    }
    open_ = OpenRecording{m4a, wav_path, now, std::move(*wav), origin};
    control_.silence_since.reset();
    header_refresh_at_ = now;
    sync_at_ = now;
    // No marker row: the fragment's first row is written at its first block.
    row_due_ = true;
    return true;
}

void StreamRecorder::finalize_recording() {
    if (open_) {
        auto hold = std::make_shared<WavHold>(finish_stream_wav(open_->wav));
        ClosedFragment closed{open_->wav_path, open_->m4a_path, std::move(hold)};
        open_.reset();
        // Encoding runs on the finisher's worker: the recorder thread goes on taking blocks.
        deps_.finisher.submit(std::move(closed));
    }
    row_path_.reset();
}

void StreamRecorder::clear_counters() {
    control_.silence_since.reset();
    control_.run_started_at.reset();
    control_.rearm_since.reset();
    control_.rearm_count = 0;
}

void StreamRecorder::clear_window() {
    level_window_.clear();
    floor_raise_count_ = 0;
}

void StreamRecorder::stop(StopKind kind) {
    switch (kind) {
        case StopKind::Silence:
            finalize_recording();
            detector_.rebaseline_after_recording();
            clear_counters();
            control_.rearm_since = deps_.clock.steady_now();
            clear_window();
            break;
        case StopKind::Manual:
            finalize_recording();
            detector_.rebaseline_after_recording();
            clear_counters();
            clear_window();
            break;
        case StopKind::WriteError:
            deps_.handle.set_last_error(kErrRecordingWriteFailed);
            finalize_recording();
            detector_.unpin_and_clear_history();
            clear_counters();
            clear_window();
            break;
        case StopKind::FailedRotation:
        case StopKind::Inconsistent:
            finalize_recording();
            detector_.unpin_and_clear_history();
            clear_counters();
            clear_window();
            break;
        case StopKind::DeviceChange:
            write_pending_audio();
            finalize_recording();
            // The detector is handed to the next stream as it is (its recording counts as ended).
            clear_counters();
            clear_window();
            // Resume in a new fragment on the new device once its stream is past warm-up.
            deps_.handle.manual_stop_requested.store(false);
            deps_.handle.manual_start_requested.store(true);
            break;
        case StopKind::LowDisk: {
            const bool had_fragment = open_.has_value();
            write_pending_audio();
            finalize_recording();
            if (had_fragment) clear_counters();
            deps_.handle.stop_requested.store(true);
            deps_.handle.set_recorder_state(RecorderState::Stopped);
            return;
        }
    }
    deps_.handle.set_recorder_state_unless_stopping(RecorderState::Listening);
}

void StreamRecorder::write_pending_audio() {
    if (open_ && acc_.size() > acc_pos_)
        (void)append_stream_wav(open_->wav, std::span<const float>(acc_.data() + acc_pos_, acc_.size() - acc_pos_));
    acc_.clear();
    acc_pos_ = 0;
}

void StreamRecorder::take_final_buffer(std::span<const float> interleaved) { mix_and_resample(interleaved); }

void StreamRecorder::device_change_stop() { stop(StopKind::DeviceChange); }

void StreamRecorder::low_disk_stop() { stop(StopKind::LowDisk); }

StreamFlow StreamRecorder::periodic_checks(CaptureHost& host, DiskSpaceProbe& disk) {
    const Instant now = deps_.clock.steady_now();
    if (now - last_device_check_ >= 1s) {
        last_device_check_ = now;
        if (auto device = host.default_input_device()) {
            auto name = device->name();
            std::string current = name ? *name : std::string();
            if (current != device_name_) {
                log_err(fmt::format("[recorder] audio device changed: {} -> {}", device_name_, current));
                if (deps_.handle.get_recorder_state() == RecorderState::Recording) device_change_stop();
                return StreamFlow::EndStream;
            }
        }
    }
    if (now - last_disk_check_ >= 10s) {
        last_disk_check_ = now;
        auto free = disk.free_bytes(settings_.save_dir);
        if (!free) {
            log_err(fmt::format("[recorder] failed to check disk space: {}", free.error()));
        } else if (*free < kLowDiskBytes) {
            deps_.handle.mark_disk_full();
            log_err(fmt::format("[recorder] disk space low: {} MB remaining, stopping", *free / (1024 * 1024)));
            low_disk_stop();
            return StreamFlow::EndStream;
        } else {
            deps_.handle.set_disk_low(false);
        }
    }
    return StreamFlow::Continue;
}

void StreamRecorder::end_stream() {
    resampler_.flush(acc_);
    write_pending_audio();
    finalize_recording();
    if (deps_.memory) deps_.memory->detector = detector_;
    if (deps_.handle.get_recorder_state() == RecorderState::Recording &&
        deps_.handle.set_recorder_state_unless_stopping(RecorderState::Listening))
        log_err("[recorder] stream ended during recording; state -> listening");
}

}  // namespace kestan::recording
