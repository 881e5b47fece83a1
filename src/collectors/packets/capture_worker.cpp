// The capture worker: a thread kept between captures, woken for each new one.
#include "collectors/packets/capture_worker.hpp"

#include <utility>

#include "fatal.hpp"

namespace lumacord::collectors::packets {

CaptureWorker::~CaptureWorker() {
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return !busy_; });
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CaptureWorker::run(std::function<void()> capture) {
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return !busy_; });
        next_ = std::move(capture);
        busy_ = true;
    }
    changed_.notify_all();
    if (!thread_.joinable()) thread_ = spawn_joinable([this] { serve(); });
}

void CaptureWorker::wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !busy_; });
}

void CaptureWorker::serve() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return ending_ || next_; });
        if (!next_) return;
        auto capture = std::exchange(next_, nullptr);
        guard.unlock();
        capture();
        // What the capture holds (its share of the store, the stream table...) goes before a
        // waiter hears that it has ended.
        capture = nullptr;
        guard.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace lumacord::collectors::packets
