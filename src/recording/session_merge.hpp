#pragma once
// Joins the recorded fragments of a session's time range into one session audio file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "recording/wav.hpp"

namespace kestan::recording {

// The most frames the merged audio may have: what a one-channel 16-bit WAV's 32-bit sizes
// hold; at the fragments' rate that is about 37 hours.
inline constexpr std::uint64_t kMaxMergedFrames = (std::numeric_limits<std::uint32_t>::max() - 36u) / 2u;
inline constexpr double kMaxMergedSeconds = static_cast<double>(kMaxMergedFrames) / kFragmentRate;

inline constexpr const char* kSuffixNoAudio = " (无音频数据)";
inline constexpr const char* kSuffixAudioFailed = " (音频处理失败)";

enum class MergeOutcome {
    Succeeded,  // file written, path stored in the session row
    NoData,     // name + " (无音频数据)"
    Failed,     // name + " (音频处理失败)"
    DbError,    // no connection: the row is left as it was
    Taken,      // another run (of this copy or another on the data root) has it or has done it
};

struct MergeResult {
    MergeOutcome outcome = MergeOutcome::DbError;
    std::string detail;  // the stored path, or the failure reason
};

// The job the session-create route hands to the blocking pool; nobody waits for it. Its
// effects are the file in "Sessions" and the session row; the result serves tests and logs.
MergeResult merge_session_audio(const core::DataRoot& root, std::int64_t session_id, double start, double end);
MergeResult merge_session_audio(const core::DataRoot& root, std::int64_t session_id, double start, double end,
                                platform::ProcessRunner& runner, const platform::Clock& clock);

// A session whose merge is to run again: one an exit cut short (empty audio path and neither
// status suffix), or one that failed (empty path, " (音频处理失败)"): a failure comes from
// what the machine could not do then (no space for a decode or the output, a stalled or
// missing decoder or encoder, a busy database), while the fragments stay.
struct PendingMerge {
    std::int64_t session_id = 0;
    double start = 0.0;
    double end = 0.0;
    bool failed = false;  // taken (its suffix dropped) just before its run, so none runs twice
};

// The sessions whose merge is to run again. Start-up must take this list before the HTTP server
// can create new sessions, so a merge just handed to the pool is not taken twice.
std::expected<std::vector<PendingMerge>, std::string> find_interrupted_merges(const core::DataRoot& root);

// Runs the merge of each pending session again, one after the other (removing the temporary
// WAV a cut-short run may have left). Returns how many were run.
std::size_t resume_interrupted_merges(const core::DataRoot& root, const std::vector<PendingMerge>& pending);
std::size_t resume_interrupted_merges(const core::DataRoot& root, const std::vector<PendingMerge>& pending,
                                      platform::ProcessRunner& runner, const platform::Clock& clock);

// The same, telling also how many wait because the space would not cover them: a merge runs
// only when the free space covers its decodes and output and leaves the recorder the margin it
// resumes at, so a run again never stops the recorder. One that waits keeps (or gets) the
// failure suffix, to run once the space is there. Each merge is taken first by a claim every
// copy on the data root honours; one another holds is left to it.
struct MergeRuns {
    std::size_t ran = 0;
    std::size_t waiting = 0;
};
MergeRuns run_pending_merges(const core::DataRoot& root, const std::vector<PendingMerge>& pending,
                             platform::ProcessRunner& runner, const platform::Clock& clock, bool announce_waits = true);

// Both steps inline; for a start-up that calls it before the HTTP server is up. Logs a failed
// lookup and returns how many merges were run.
std::size_t resume_interrupted_merges(const core::DataRoot& root);

// While the server runs (the space is back): the failed merges only, since a session without a
// suffix may be one whose first merge is running now. Returns how many were run.
std::size_t rerun_failed_merges(const core::DataRoot& root);
std::size_t rerun_failed_merges(const core::DataRoot& root, platform::ProcessRunner& runner,
                                const platform::Clock& clock);

// Thread body: the failed merges, looked at again every `recheck` while one waits for space.
void run_failed_merges_as_space_allows(const core::DataRoot& root,
                                       std::chrono::milliseconds recheck = std::chrono::seconds(10));

}  // namespace kestan::recording
