#pragma once
// Session routes: list, create, detail, rename, delete, transcript and waveform.
#include <cstdint>
#include <expected>
#include <optional>

#include "api/json_body.hpp"
#include "api/router.hpp"
#include "core/paths.hpp"

namespace kestan::api {

Response list_sessions(RequestContext& rc);
Response create_session(RequestContext& rc);
Response get_session_detail(RequestContext& rc);
Response rename_session(RequestContext& rc);
Response delete_session(RequestContext& rc);
Response get_session_transcription(RequestContext& rc);
Response get_session_waveform(RequestContext& rc);

struct WaveformQuery {
    std::optional<std::uint64_t> bins;
};
// Refusals are the framework's 400 "Failed to deserialize query string: ...".
std::expected<WaveformQuery, BodyRejection> parse_waveform_query(std::string_view query);

}  // namespace kestan::api
