#pragma once
#include <string_view>

namespace kestan::shell {

// The encoded application icon (tray and windows).
std::string_view app_icon_png();

}  // namespace kestan::shell
