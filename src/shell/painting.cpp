#include "shell/painting.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace kestan::shell {

bool gpu_painting_available(const std::filesystem::path& dri_dir, const std::optional<std::string>& software_gl) {
    // Mesa reads the variable as a boolean.
    if (software_gl && !software_gl->empty() && *software_gl != "0" && *software_gl != "false" && *software_gl != "no")
        return false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("renderD")) continue;
        // A node the user may not open (no video or render group) is no GPU for us.
        int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        ::close(fd);
        return true;
    }
    return false;
}

}  // namespace kestan::shell
