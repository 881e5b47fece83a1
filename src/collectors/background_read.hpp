// A read of host facts (interfaces, gateway, DNS) made on a thread of its own, so a slow or hung
// command never holds the run loop: the caller starts a pass and later takes the newest finished
// result. With 200 interfaces the reads cost a second of the run loop's time when made in line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "fatal.hpp"

namespace lumacord::collectors {

template <class T>
class BackgroundRead {
public:
    explicit BackgroundRead(std::function<T()> read) : shared_(std::make_shared<Shared>(std::move(read))) {}

    // One detached pass, unless one is still in flight.
    void start() {
        bool idle = false;
        if (!shared_->running.compare_exchange_strong(idle, true)) return;
        spawn_detached([shared = shared_] {
            T result = shared->read();
            {
                std::lock_guard lock(shared->mutex);
                shared->fresh = std::move(result);
            }
            shared->landed.notify_all();
            shared->running.store(false);
        });
    }

    // The newest finished result not taken yet; an older one that was never taken is dropped.
    std::optional<T> take() {
        std::lock_guard lock(shared_->mutex);
        return std::exchange(shared_->fresh, std::nullopt);
    }

    // Waits at most `limit` for a result to be there to take; true when one is.
    bool wait(std::chrono::milliseconds limit) const {
        std::unique_lock lock(shared_->mutex);
        return shared_->landed.wait_for(lock, limit, [this] { return shared_->fresh.has_value(); });
    }

    bool running() const { return shared_->running.load(); }

private:
    struct Shared {
        explicit Shared(std::function<T()> r) : read(std::move(r)) {}
        const std::function<T()> read;
        std::mutex mutex;
        std::condition_variable landed;
        std::optional<T> fresh;
        std::atomic<bool> running{false};
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace lumacord::collectors
