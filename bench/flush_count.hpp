#pragma once
// Counts every fsync and fdatasync of the process, SQLite's included: the executable's
// definitions take the place of the C library's. Include from one file of a benchmark only.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace kestan::bench {
inline std::atomic<long> flushes{0};
}

extern "C" int fsync(int fd) {
    kestan::bench::flushes.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
    kestan::bench::flushes.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
