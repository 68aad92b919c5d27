#include "api/session_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "ai/ai_artifacts.hpp"
#include "api/bodies.hpp"
#include "api/context.hpp"
#include "api/json_text.hpp"
#include "api/session_document.hpp"
#include "core/db.hpp"
#include "core/level_rows.hpp"
#include "core/session_rows.hpp"
#include "core/paths.hpp"
#include "core/session_results.hpp"
#include "core/session_store.hpp"
#include "core/text.hpp"
#include "recording/session_merge.hpp"

namespace kestan::api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotFound = "Session not found";

Response rejection(const BodyRejection& r) { return text_response(r.status, r.text); }
Response db_error(const std::string& e) { return error_response(api_error_from_db(e)); }

std::vector<core::AnalysisTemplate> global_templates(const ApiContext& api) {
    auto t = templates_loader(api)();
    return t ? std::move(*t) : std::vector<core::AnalysisTemplate>{};
}

core::TemplatesLoader loader(const ApiContext& api) { return templates_loader(api); }

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Writes a list row, or nothing when the row cannot be read (it is then left out). The text
// is that of the row's object in the list: id, name, start_time, end_time, file_path,
// created_at, ai_status, ai_error. Each column's type is asked once: every call into the
// database library costs a lock, and a list has ten thousand rows.
void write_session_list_row(JsonText& out, bool& first, const core::Row& r) {
    using core::DbType;
    DbType type[8];
    for (int c = 0; c < 8; ++c) type[c] = r.type(c);
    auto numeric = [&](int c) { return type[c] == DbType::Integer || type[c] == DbType::Real; };
    auto null_or_text = [&](int c) { return type[c] == DbType::Null || type[c] == DbType::Text; };
    if (type[0] != DbType::Integer || type[1] != DbType::Text || !numeric(2) || !numeric(3) || !null_or_text(6) ||
        !null_or_text(7))
        return;
    auto num = [&](int c) { return type[c] == DbType::Integer ? static_cast<double>(r.int64(c)) : r.real(c); };
    auto text = [&](int c) { return type[c] == DbType::Text ? r.text_of(c) : std::string_view(); };
    out.raw(first ? "{\"id\":" : ",{\"id\":").number(r.int64(0));
    first = false;
    out.raw(",\"name\":").string(text(1));
    out.raw(",\"start_time\":").number(num(2));
    out.raw(",\"end_time\":").number(num(3));
    out.raw(",\"file_path\":").string(text(4));
    out.raw(",\"created_at\":").string(text(5));
    out.raw(",\"ai_status\":");
    if (type[6] == DbType::Text)
        out.string(text(6));
    else
        out.null();
    out.raw(",\"ai_error\":");
    if (type[7] == DbType::Text)
        out.string(text(7));
    else
        out.null();
    out.raw("}");
}

}  // namespace

Response list_sessions(RequestContext& rc) {
    auto db = core::open_db(rc.api.data_root);
    if (!db) return db_error(db.error());
    // Ten thousand sessions make an answer of more than a megabyte: written as text row by
    // row, without a tree of values first.
    JsonText list(64 * 1024);
    list.raw("[");
    bool first = true;
    auto r =
        core::for_each_session_summary(*db, [&](const core::Row& row) { write_session_list_row(list, first, row); });
    if (!r) return db_error(r.error());
    list.raw("]");
    return no_cache_response(json_text_response(list.take()));
}

Response create_session(RequestContext& rc) {
    auto body = parse_session_create(rc.body());
    if (!body) return rejection(body.error());
    // The merge counts the range in frames: a bound that is not finite, or a range longer than
    // the merged file can hold, would wrap that count and encode silence for hours. An end
    // before the start holds no audio at all.
    if (!std::isfinite(body->start_time) || !std::isfinite(body->end_time) || body->end_time < body->start_time ||
        !(body->end_time - body->start_time <= recording::kMaxMergedSeconds))
        return rejection(BodyRejection{
            400, fmt::format("Invalid session range: start_time and end_time must be finite, end_time not before "
                             "start_time, and at most {} s apart",
                             static_cast<std::uint64_t>(recording::kMaxMergedSeconds))});
    auto db = core::open_db(rc.api.data_root);
    if (!db) return db_error(db.error());
    auto id = core::insert_session(*db, body->name, body->start_time, body->end_time);
    if (!id) return db_error(id.error());
    if (rc.api.merge_session_audio && rc.api.pool) {
        // Nobody waits for the merge; it stores the audio path in the row when done.
        rc.api.pool->spawn([merge = rc.api.merge_session_audio, sid = *id, s = body->start_time, e = body->end_time] {
            merge(sid, s, e);
        });
    }
    auto row = core::get_session(*db, *id, loader(rc.api));
    if (!row) return db_error(row.error());
    if (!*row) return error_response(ApiError{"Session creation failed", 500});
    return serialize_session_response(build_session_response(rc.api.data_root, **row, global_templates(rc.api)));
}

Response get_session_detail(RequestContext& rc) {
    std::int64_t id = rc.session_id();
    auto db = core::open_db(rc.api.data_root);
    if (!db) return db_error(db.error());
    // A row that cannot be read is shown as no session.
    auto row = core::get_session(*db, id, loader(rc.api), core::UnreadableRow::Absent);
    if (!row) return db_error(row.error());
    if (!*row) return error_response(ApiError{kNotFound, 404});
    // The detail answer never carries the transcript; it has its own route.
    (*row)->transcription_text.reset();
    return no_cache_response(
        serialize_session_response(build_session_response(rc.api.data_root, **row, global_templates(rc.api))));
}

Response rename_session(RequestContext& rc) {
    auto body = parse_session_rename(rc.body());
    if (!body) return rejection(body.error());
    std::string name = core::trim_copy(body->name);
    if (name.empty()) return error_response(ApiError{"名称不能为空", 400});
    auto db = core::open_db(rc.api.data_root);
    if (!db) return db_error(db.error());
    if (auto u = core::set_session_name(*db, rc.session_id(), name); !u) return db_error(u.error());
    auto row = core::get_session(*db, rc.session_id(), loader(rc.api));
    if (!row) return db_error(row.error());
    if (!*row) return error_response(ApiError{kNotFound, 404});
    return serialize_session_response(build_session_response(rc.api.data_root, **row, global_templates(rc.api)));
}

Response delete_session(RequestContext& rc) {
    std::int64_t id = rc.session_id();
    auto db = core::open_db(rc.api.data_root);
    if (!db) return db_error(db.error());
    auto row = core::get_session(*db, id, loader(rc.api));
    if (!row) return db_error(row.error());
    if (!*row) return error_response(ApiError{kNotFound, 404});

    std::vector<fs::path> to_move;
    fs::path folder;
    std::string stored = core::trim_copy((*row)->file_path);
    if (!stored.empty()) {
        std::optional<fs::path> audio = core::resolve_audio_path(rc.api.data_root, stored);
        if (!audio && is_file(stored)) {
            std::error_code ec;
            fs::path c = fs::canonical(stored, ec);
            if (!ec) audio = c;
        }
        std::vector<fs::path> files;
        auto add = [&](const fs::path& p) {
            if (is_file(p) && std::find(files.begin(), files.end(), p) == files.end()) files.push_back(p);
        };
        if (audio && is_file(*audio)) {
            add(*audio);
            for (const auto& p : ai::session_markdown_paths(*audio)) add(p);
            add(ai::asr_result_path(*audio));
            add(ai::speaker_identity_path(*audio));
        }
        if (!files.empty()) {
            std::error_code ec;
            fs::path trash = rc.api.data_root.trash();
            fs::create_directories(trash, ec);
            auto since = rc.api.clock->now().time_since_epoch();
            long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
            folder = trash / fmt::format("session_{}_{}", id, ms);
        }
        to_move = std::move(files);
    }

    // The row and the files go together, in the store's order.
    core::SessionStore store(rc.api.data_root);
    store.rename = rc.api.rename_file;
    store.on_step = rc.api.on_store_step;
    auto deleted = store.delete_session(*db, id, to_move, folder);
    if (!deleted) {
        switch (deleted.error().kind) {
            case core::SessionStore::DeleteFailure::NotFound: return error_response(ApiError{kNotFound, 404});
            case core::SessionStore::DeleteFailure::Move:
                return error_response(
                    ApiError{"Session files could not be moved to Trash: " + deleted.error().text, 500});
            case core::SessionStore::DeleteFailure::Database: return db_error(deleted.error().text);
        }
    }
    return json_response(core::json{{"status", "ok"}});
}

Response get_session_transcription(RequestContext& rc) {
    auto db = core::open_db(rc.api.data_root);
    if (!db) return db_error(db.error());
    auto text = core::load_session_transcription(*db, rc.session_id());
    if (!text) return db_error(text.error());
    core::ordered_json out = core::ordered_json::object();
    out["transcription_text"] = *text ? core::ordered_json(std::move(**text)) : core::ordered_json(nullptr);
    return no_cache_response(json_response(out));
}

std::expected<WaveformQuery, BodyRejection> parse_waveform_query(std::string_view query) {
    WaveformQuery q;
    auto refuse = [](std::string_view reason) {
        return std::unexpected(BodyRejection{400, fmt::format("Failed to deserialize query string: {}", reason)});
    };
    for (const auto& [key, value] : query_pairs(query)) {
        if (key != "bins") continue;
        if (q.bins) return refuse("duplicate field `bins`");
        auto v = parse_query_u64(value);
        if (!v) return refuse(v.error());
        q.bins = *v;
    }
    return q;
}

Response get_session_waveform(RequestContext& rc) {
    auto query = parse_waveform_query(rc.query);
    if (!query) return rejection(query.error());
    auto db = core::open_db(rc.api.data_root);
    if (!db) return db_error(db.error());
    auto row = core::get_session(*db, rc.session_id(), loader(rc.api));
    if (!row) return db_error(row.error());
    if (!*row) return error_response(ApiError{kNotFound, 404});
    const core::SessionRow& s = **row;
    double duration = s.end_time - s.start_time;
    core::ordered_json out = core::ordered_json::object();
    if (!(duration > 0)) {
        out["duration"] = 0.0;
        out["peaks"] = core::ordered_json::array();
        return json_response(out);
    }
    // Imported audio has no level rows of its own: no peaks, and the page draws the file itself.
    if (core::holds_imported_audio(s)) {
        out["duration"] = duration;
        out["peaks"] = core::ordered_json::array();
        return json_response(out);
    }
    std::size_t bins = static_cast<std::size_t>(std::clamp<std::uint64_t>(query->bins.value_or(2400), 200, 6000));
    std::vector<double> peaks(bins, 0.0);
    auto rows = core::load_volume_rows(*db, s.start_time, s.end_time);
    if (!rows) return db_error(rows.error());
    for (const auto& v : *rows) {
        // Multiplying before dividing keeps whole-second rows on their bin: 11 / 60 * 2400 reads
        // 439.99..., 11 * 2400 / 60 is exactly 440.
        double p = (v.timestamp - s.start_time) * static_cast<double>(bins) / duration;
        std::uint64_t i = 0;
        if (p >= 18446744073709551615.0)
            i = std::numeric_limits<std::uint64_t>::max();
        else if (p > 0)
            i = static_cast<std::uint64_t>(p);
        i = std::min<std::uint64_t>(i, bins - 1);
        double val = std::clamp(v.rms / 0.08, 0.0, 1.0);
        if (val > peaks[i]) peaks[i] = val;
    }
    out["duration"] = duration;
    out["peaks"] = peaks;
    return json_response(out);
}

}  // namespace kestan::api
