#pragma once
// What several benchmarks share: a private data root with a prepared database, and the
// process's own CPU time and context switches.
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

#include "core/db.hpp"
#include "platform/env.hpp"

namespace kestan::bench {

// KESTAN_DATA_DIR on a private folder with data.db prepared, for the length of one benchmark.
class BenchDb {
public:
    BenchDb() {
        dir_ = *platform::make_private_temp_dir("kestan-bench-");
        ::setenv("KESTAN_DATA_DIR", dir_.c_str(), 1);
        if (!core::prepare_database(core::data_root_from_environment())) std::abort();
    }
    ~BenchDb() { std::filesystem::remove_all(dir_); }
    BenchDb(const BenchDb&) = delete;
    BenchDb& operator=(const BenchDb&) = delete;

private:
    std::filesystem::path dir_;
};

struct Usage {
    double cpu_s = 0;   // user and system time
    long switches = 0;  // voluntary and involuntary context switches
};

inline Usage usage_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            u.ru_nvcsw + u.ru_nivcsw};
}

}  // namespace kestan::bench
