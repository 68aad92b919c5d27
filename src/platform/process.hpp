#pragma once
// Starting external programs: separate arguments, no shell, output captured.
#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestan::platform {

struct ProcessResult {
    int exit_code = -1;  // -1 when the program ended by a signal
    std::string out;     // standard output
    std::string err;     // standard error
    bool success() const { return exit_code == 0; }
};

// A started program whose standard input the caller writes, for data too large to stage in a
// file; its standard output and error are captured meanwhile. Dropping one that was not
// finished kills the program and waits for it.
class FedProcess {
public:
    virtual ~FedProcess() = default;
    // Writes all of `data`; an error once the program no longer reads (it ended, or closed
    // its input, or took nothing for the runner's stall limit: it is then ended). Never
    // raises SIGPIPE.
    virtual std::expected<void, std::string> write(std::span<const char> data) = 0;
    // Closes the program's standard input and waits for it to end (a program that neither
    // ends nor writes anything for the stall limit is ended).
    virtual ProcessResult finish() = 0;
};

// Seam for the encoder, decoder and prober: tests replace it.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs `program` (looked up on PATH when it has no slash) with `args`, stdin from
    // /dev/null, and waits for it (the spawning runner ends one that shows no sign of life for
    // its stall limit). An error text when it cannot be started.
    virtual std::expected<ProcessResult, std::string> run(const std::string& program,
                                                          const std::vector<std::string>& args) = 0;
    // Starts `program` with a pipe on its standard input. Runners that cannot feed a program
    // say so with an error.
    virtual std::expected<std::unique_ptr<FedProcess>, std::string> start_fed(const std::string& program,
                                                                              const std::vector<std::string>& args);
};

// How long a fed program may take no input (or, once its input is closed, neither end nor
// write anything), and a program run to its end may neither write nor use CPU time, before it
// counts as wedged: a stopped or hung encoder or decoder must not hold its caller's thread (a
// merge, the fragment encoder a stop waits for) for good.
inline constexpr std::chrono::milliseconds kFedStallLimit{60'000};

class SpawnProcessRunner final : public ProcessRunner {
public:
    explicit SpawnProcessRunner(std::chrono::milliseconds stall_limit = kFedStallLimit) : stall_limit_(stall_limit) {}

    std::expected<ProcessResult, std::string> run(const std::string& program,
                                                  const std::vector<std::string>& args) override;
    std::expected<std::unique_ptr<FedProcess>, std::string> start_fed(const std::string& program,
                                                                      const std::vector<std::string>& args) override;

private:
    std::chrono::milliseconds stall_limit_;
};

// The process-wide default runner.
ProcessRunner& default_process_runner();

// Opens `target` (a folder or URL) with the desktop's handler; not waited for beyond the spawn.
std::expected<void, std::string> open_with_desktop(const std::string& target);

// Lets the calling thread run and read the disk only when nothing else of the machine wants
// to: for long work nobody waits for.
void run_thread_in_background();

// Keeps memory the program frees for reuse rather than handing it back to the kernel at once:
// large answers (the session list, a day of levels) free a few megabytes each, and faulting them
// in again page by page costs more than writing the answer. Called once, at start-up.
void keep_freed_memory_for_reuse();

// Raises the soft open-file limit to the hard one (the usual soft limit of 1,024 is the first
// thing a flood of local connections uses up). Called once, at start-up; a failure keeps the
// limit as it was. Programs started afterwards get the soft limit of before.
void raise_open_file_limit();

}  // namespace kestan::platform
