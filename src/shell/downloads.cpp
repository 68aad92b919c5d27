#include "shell/downloads.hpp"

#include "core/paths.hpp"

namespace kestan::shell {

std::optional<std::filesystem::path> downloads_folder(platform::ProcessRunner& runner) {
    if (auto r = runner.run("xdg-user-dir", {"DOWNLOAD"}); r && r->success()) {
        // The tool prints the folder and a line end; anything but an absolute path is no answer.
        std::string out = r->out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        std::filesystem::path p(out);
        if (p.is_absolute()) return p;
    }
    auto home = core::home_dir();
    if (!home || home->empty()) return std::nullopt;
    return *home / "Downloads";
}

}  // namespace kestan::shell
