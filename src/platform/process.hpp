#pragma once
// Starting external programs: separate arguments, no shell, output captured.
#include <expected>
#include <string>
#include <vector>

namespace kestan::platform {

struct ProcessResult {
    int exit_code = -1;      // -1 when the program ended by a signal
    std::string out;         // standard output
    std::string err;         // standard error
    bool success() const { return exit_code == 0; }
};

// Seam for the encoder, decoder and prober: tests replace it.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs `program` (looked up on PATH when it has no slash) with `args`, stdin from
    // /dev/null, and waits for it. An error text when it cannot be started.
    virtual std::expected<ProcessResult, std::string> run(const std::string& program,
                                                          const std::vector<std::string>& args) = 0;
};

class SpawnProcessRunner final : public ProcessRunner {
public:
    std::expected<ProcessResult, std::string> run(const std::string& program,
                                                  const std::vector<std::string>& args) override;
};

// The process-wide default runner.
ProcessRunner& default_process_runner();

// Opens `target` (a folder or URL) with the desktop's handler; not waited for beyond the spawn.
std::expected<void, std::string> open_with_desktop(const std::string& target);

// Keeps memory the program frees for reuse rather than handing it back to the kernel at once:
// large answers (the session list, a day of levels) free a few megabytes each, and faulting them
// in again page by page costs more than writing the answer. Called once, at start-up.
void keep_freed_memory_for_reuse();

}  // namespace kestan::platform
