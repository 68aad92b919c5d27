#pragma once
// volume_data: the level rows the recorder writes and the pages read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace kestan::core {

// --- Levels -------------------------------------------------------------------------------

struct VolumeRow {
    double timestamp = 0.0;
    double rms = 0.0;
    bool is_recording = false;
    std::optional<std::string> file_path;

    bool operator==(const VolumeRow&) const = default;
};

std::expected<void, std::string> insert_volume_row(DbConnection& db, double timestamp, double rms, bool is_recording,
                                                   std::optional<std::string_view> file_path);
// t1 <= timestamp <= t2, ascending; unreadable rows are skipped.
std::expected<std::vector<VolumeRow>, std::string> load_volume_rows(DbConnection& db, double t1, double t2);
std::expected<std::optional<double>, std::string> first_volume_timestamp(DbConnection& db, std::string_view file_path);

// --- Level buckets --------------------------------------------------------------------------

// One point of a level answer: a bucket's first timestamp, its highest level, whether any of
// its rows was recorded.
struct LevelBucket {
    double timestamp = 0;
    double level = 0;
    bool is_recording = false;
};

// The grouped statement's answer, from one pass over the window's rows in timestamp order
// (the statement sorts twice, which costs most of a day's answer). A row's bucket number only
// grows with its timestamp, so every bucket is a run of consecutive rows: the first row has the
// bucket's smallest timestamp, and the buckets come out in the statement's order. None when a
// row in the answer holds a value whose comparison this pass leaves to SQLite (text, a blob,
// a fractional flag, an integer level beyond 2^53, a negative zero): the statement answers then.
// It counts the window's rows on the way, as the count statement would. The loop is on the
// library's own calls, a day being 86,400 rows: each value is fetched once.
struct LevelBucketPass {
    std::vector<LevelBucket> buckets;
    std::uint64_t rows = 0;  // in the window, as the count statement counts them
};
std::expected<std::optional<LevelBucketPass>, std::string> bucket_levels_in_one_pass(DbConnection& db, double start,
                                                                                     double end, double width,
                                                                                     std::uint64_t n);
// The grouped statement itself: rows of start <= timestamp <= end in buckets of `width`
// seconds from start, at most n buckets, in timestamp order.
std::expected<std::vector<LevelBucket>, std::string> load_level_buckets(DbConnection& db, double start, double end,
                                                                        double width, std::int64_t n);
// Rows with start <= timestamp <= end.
std::expected<std::int64_t, std::string> count_volume_rows_between(DbConnection& db, double start, double end);

// --- Storage report and backfill ------------------------------------------------------------

std::expected<std::int64_t, std::string> count_volume_rows(DbConnection& db);
// The file of the newest row that names one.
std::expected<std::optional<std::string>, std::string> latest_volume_file_path(DbConnection& db);
// The newest timestamp stored for a file; none when it has no row.
std::expected<std::optional<double>, std::string> last_volume_timestamp(DbConnection& db, std::string_view file_path);

}  // namespace kestan::core
