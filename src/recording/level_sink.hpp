#pragma once
// Where the recorder's level rows go: one row per second of listening and one marker row at
// the start of each recording. The database-backed sink keeps one connection for its rows; the
// program hands them to it through a writer thread, so the recorder never waits on the database.
#include <chrono>
#include <optional>
#include <string>

namespace kestan::recording {

class LevelRowSink {
public:
    virtual ~LevelRowSink() = default;
    // Failures are dropped without a log line: a lost level row is not worth stopping for.
    virtual void store_volume_sample(double timestamp, double rms, bool is_recording,
                                     const std::optional<std::string>& file_path) = 0;
    // Returns once the rows handed over so far are stored, for a sink that stores them later
    // (bounded: a locked database does not hold up a stop for long).
    virtual void flush() {}
    // The same with a bound of the caller's (the end of the process); false when rows were
    // still waiting at its end.
    virtual bool flush_within(std::chrono::milliseconds) { return true; }
};

}  // namespace kestan::recording
