#pragma once
// One lock per session for the read-change-write of its template list and outputs map.
// Every writer of session_analysis_templates_json or analysis_outputs_json in this process
// (jobs, template add, sync, delete) takes it around its load and save, so one writer never
// saves a list it read before another writer's change.
#include <cstdint>
#include <mutex>

namespace kestan::ai {

std::unique_lock<std::mutex> lock_session_results(std::int64_t session_id);

}  // namespace kestan::ai
