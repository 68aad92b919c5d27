#include "shell/window_state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/fs.hpp"

namespace kestan::shell {

namespace {

constexpr std::int64_t kDefaultX = 120;
constexpr std::int64_t kDefaultY = 120;
constexpr std::int64_t kDefaultWidth = 1200;
constexpr std::int64_t kDefaultHeight = 800;

// The top rows of the outer frame where the title bar sits, and how much of them must lie on
// a screen's work area for the user to take hold of the window.
constexpr std::int64_t kTitleStrip = 40;
constexpr std::int64_t kMinUsableWidth = 640;
constexpr std::int64_t kMinUsableHeight = 400;
constexpr std::int64_t kGrabWidth = 64;
constexpr std::int64_t kGrabHeight = 16;

std::int64_t position_member(const json& obj, const char* key, std::int64_t fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    // Above the signed range the parser keeps an unsigned value; below it, a float.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v)
                                                                                         : fallback;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return fallback;
}

std::int64_t size_member(const json& obj, const char* key, std::int64_t fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(std::min(v, kMax));
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        return v >= 0 ? v : fallback;
    }
    return fallback;
}

// Sides of a rectangle without overflow: a saved frame may sit anywhere in the 64-bit range.
using Wide = __int128;

Wide overlap(Wide a0, Wide a_len, Wide b0, Wide b_len) {
    Wide lo = std::max(a0, b0);
    Wide hi = std::min(a0 + a_len, b0 + b_len);
    return hi > lo ? hi - lo : 0;
}

bool title_strip_reachable(const WindowFrame& f, const WindowFrame& area) {
    Wide strip_h = std::min<Wide>(f.height, kTitleStrip);
    // A frame smaller than the grab area must lie on the screen entirely; an empty one never does.
    Wide need_w = std::max<Wide>(1, std::min<Wide>(f.width, kGrabWidth));
    Wide need_h = std::max<Wide>(1, std::min<Wide>(strip_h, kGrabHeight));
    return overlap(f.x, f.width, area.x, area.width) >= need_w && overlap(f.y, strip_h, area.y, area.height) >= need_h;
}

}  // namespace

std::optional<WindowFrame> parse_window_state(std::string_view text) {
    auto parsed = core::parse_lenient(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& obj = *parsed;
    return WindowFrame{position_member(obj, "x", kDefaultX), position_member(obj, "y", kDefaultY),
                       size_member(obj, "width", kDefaultWidth), size_member(obj, "height", kDefaultHeight)};
}

std::string serialize_window_state(const WindowFrame& frame) {
    json obj = {{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}};
    return core::dump_compact(obj);
}

std::optional<WindowFrame> load_window_state(const core::AppDirs& dirs) {
    auto path = core::window_state_path(dirs);
    if (!path) return std::nullopt;
    auto text = platform::read_file(*path);
    if (!text) return std::nullopt;
    return parse_window_state(*text);
}

void save_window_state(const core::AppDirs& dirs, const WindowFrame& frame) {
    auto path = core::window_state_path(dirs);
    if (!path) return;
    (void)platform::atomic_write_file(*path, serialize_window_state(frame));
}

WindowFrame keep_on_screen(const WindowFrame& frame, const std::vector<Monitor>& monitors) {
    if (monitors.empty()) return frame;
    for (const auto& m : monitors) {
        if (title_strip_reachable(frame, m.work_area)) return frame;
    }
    const WindowFrame& area = monitors.front().work_area;
    WindowFrame out;
    out.width = std::min(frame.width, std::max<std::int64_t>(area.width, 0));
    out.height = std::min(frame.height, std::max<std::int64_t>(area.height, 0));
    out.x = static_cast<std::int64_t>(Wide(area.x) + (Wide(area.width) - out.width) / 2);
    out.y = static_cast<std::int64_t>(Wide(area.y) + (Wide(area.height) - out.height) / 2);
    return out;
}

WindowFrame restored_frame(const WindowFrame& frame, const std::vector<Monitor>& monitors) {
    WindowFrame out = frame;
    std::int64_t min_w = kMinUsableWidth;
    std::int64_t min_h = kMinUsableHeight;
    if (!monitors.empty()) {
        const WindowFrame& area = monitors.front().work_area;
        min_w = std::min(min_w, std::max<std::int64_t>(area.width, 0));
        min_h = std::min(min_h, std::max<std::int64_t>(area.height, 0));
    }
    out.width = std::max(out.width, min_w);
    out.height = std::max(out.height, min_h);
    return keep_on_screen(out, monitors);
}

}  // namespace kestan::shell
