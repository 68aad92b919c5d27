#include "recording/fragment_sync.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace kestan::recording {

FragmentSyncThread::FragmentSyncThread() : thread_([this] { run(); }) {
    pthread_setname_np(thread_.native_handle(), "kestan-fsync");
}

FragmentSyncThread::~FragmentSyncThread() {
    {
        std::lock_guard g(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void FragmentSyncThread::request_sync(const StreamWav& wav) {
    const int fd = stream_wav_fd(wav);
    if (fd < 0) return;
    // Its own descriptor: the recorder may close the fragment while the flush runs.
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;
    int replaced = -1;
    {
        std::lock_guard g(mu_);
        replaced = pending_;
        pending_ = dup;
    }
    if (replaced >= 0) ::close(replaced);
    cv_.notify_one();
}

std::uint64_t FragmentSyncThread::syncs() const {
    std::lock_guard g(mu_);
    return syncs_;
}

void FragmentSyncThread::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return quit_ || pending_ >= 0; });
        if (pending_ < 0) return;
        const int fd = pending_;
        pending_ = -1;
        lk.unlock();
        (void)::fdatasync(fd);
        ::close(fd);
        lk.lock();
        ++syncs_;
    }
}

}  // namespace kestan::recording
