// Polling with a time limit, for tests that wait on another thread or process, and the count of
// this process's threads, for tests that check what starts one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace lumacord::testing {

// Polls `done` every `step` until it holds (true) or `limit` has passed (false).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Threads of this process now; a collector's start creates its pass thread before it returns.
// Threads that earlier tests left may still be ending, so only a rise is certain to be new.
inline int thread_count() {
    return static_cast<int>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

}  // namespace lumacord::testing
