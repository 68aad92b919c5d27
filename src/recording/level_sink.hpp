#pragma once
// Where the recorder's level rows go: one row per second of listening and one marker row at
// the start of each recording. The database-backed sink keeps one connection for its rows.
#include <optional>
#include <string>

namespace kestan::recording {

class LevelRowSink {
public:
    virtual ~LevelRowSink() = default;
    // Failures are dropped without a log line: a lost level row is not worth stopping for.
    virtual void store_volume_sample(double timestamp, double rms, bool is_recording,
                                     const std::optional<std::string>& file_path) = 0;
};

}  // namespace kestan::recording
