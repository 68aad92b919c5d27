#pragma once
// The main window's saved outer frame (window-state.json): a lenient reader, a compact writer,
// and the rule that brings back a frame left where no screen is any more.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "shell/shell.hpp"

namespace kestan::shell {

// None unless the text is a JSON object. Members that are missing or unusable take their
// defaults: x and y 120 (any signed 64-bit integer is usable), width 1200 and height 800 (any
// non-negative integer is usable; one beyond the 64-bit range is capped).
std::optional<WindowFrame> parse_window_state(std::string_view text);

// {"height":H,"width":W,"x":X,"y":Y}: compact, keys sorted.
std::string serialize_window_state(const WindowFrame& frame);

// None when the path, the file or its content gives nothing to restore.
std::optional<WindowFrame> load_window_state(const core::AppDirs& dirs);

// Replaces the file whole. Failures are dropped: the previous file, if any, stays.
void save_window_state(const core::AppDirs& dirs, const WindowFrame& frame);

// A frame whose title strip can still be grabbed on some screen's work area is returned as it
// is. Any other frame is centred in the primary screen's work area, keeping its size unless it
// is larger than that area. Without screens the frame is returned as it is.
WindowFrame keep_on_screen(const WindowFrame& frame, const std::vector<Monitor>& monitors);

// The frame the main window restores: at least 640 x 400 (or the primary work area, when that
// is smaller), then kept on a screen as keep_on_screen does. A hand-edited or damaged file
// never brings back a strip nobody can use.
WindowFrame restored_frame(const WindowFrame& frame, const std::vector<Monitor>& monitors);

}  // namespace kestan::shell
