#pragma once
// The user's Downloads folder, where the save dialogs start.
#include <filesystem>
#include <optional>

#include "platform/process.hpp"

namespace kestan::shell {

// The desktop's download folder (`xdg-user-dir DOWNLOAD`), else ~/Downloads; none without a
// home folder.
std::optional<std::filesystem::path> downloads_folder(
    platform::ProcessRunner& runner = platform::default_process_runner());

}  // namespace kestan::shell
