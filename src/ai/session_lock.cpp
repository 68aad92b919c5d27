#include "ai/session_lock.hpp"

#include <map>
#include <memory>

namespace kestan::ai {

std::unique_lock<std::mutex> lock_session_results(std::int64_t session_id) {
    // Sessions are few; their mutexes live as long as the process.
    static std::mutex registry_mu;
    static auto* registry = new std::map<std::int64_t, std::unique_ptr<std::mutex>>();
    std::mutex* mu = nullptr;
    {
        std::lock_guard g(registry_mu);
        auto& slot = (*registry)[session_id];
        if (!slot) slot = std::make_unique<std::mutex>();
        mu = slot.get();
    }
    return std::unique_lock<std::mutex>(*mu);
}

}  // namespace kestan::ai
