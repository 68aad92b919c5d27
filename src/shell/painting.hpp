#pragma once
// Whether the pages are painted with the GPU.
#include <filesystem>
#include <optional>
#include <string>

namespace kestan::shell {

// True when this process can open a GPU render node in `dri_dir` and software GL is not asked
// for (`software_gl`: the value of LIBGL_ALWAYS_SOFTWARE, if set). Without a GPU the engine's GL
// is Mesa's software rasteriser, which costs more than the engine's own CPU painting.
bool gpu_painting_available(const std::filesystem::path& dri_dir, const std::optional<std::string>& software_gl);

}  // namespace kestan::shell
