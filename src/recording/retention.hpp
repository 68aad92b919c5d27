#pragma once
// Retention cleanup into "Trash", start-up recovery of leftover WAV fragments, and level rows
// for recordings of the older naming scheme.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "core/level_archive.hpp"
#include "core/paths.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace kestan::recording {

// The row rule of the archive (its statements live in core).
using core::kArchiveRowRule;

// Moves fragments of "recordings" last modified before the cut-off into a fresh
// "Trash/recordings_expired_<ms>" folder. Returns how many were moved.
std::expected<std::size_t, std::string> move_expired_fragments(const core::DataRoot& root, std::uint32_t days,
                                                               const platform::Clock& clock = platform::system_clock());

// Copies the expired level rows outside every session into
// "Trash/volume_data_expired_<ms>/volume_data.sqlite" (without a write lock on data.db) and then
// deletes them in short batches; every row stays in data.db or the archive. One pass at a time
// on a data root, across processes. Returns the number of rows deleted.
std::expected<std::int64_t, std::string> archive_expired_volume_data(
    const core::DataRoot& root, std::uint32_t days, const platform::Clock& clock = platform::system_clock());

// Body of the daily cleanup thread: a pass at once, then one every 86,400 s. Production passes
// a token that never stops; tests stop it through the clock's sleep.
void run_daily_cleanup(const core::DataRoot& root, platform::Clock& clock, std::stop_token stop = {});

// One pass after the settings route received a retention period (already clamped).
void run_retention_change_cleanup(const core::DataRoot& root, std::uint32_t days,
                                  const platform::Clock& clock = platform::system_clock());

// Start-up: repairs and encodes every WAV left in "recordings" by a run that ended, leaving
// alone the WAVs a running recorder holds. Returns how many were encoded.
std::size_t recover_orphan_wavs(const core::DataRoot& root,
                                platform::ProcessRunner& runner = platform::default_process_runner());

// One-shot thread body: level rows for "recording_<unix seconds>" files. Returns rows inserted.
std::size_t backfill_legacy_volume_rows(const core::DataRoot& root, platform::Clock& clock = platform::system_clock(),
                                        platform::ProcessRunner& runner = platform::default_process_runner());

}  // namespace kestan::recording
