// A read made on its own thread: one pass at a time, the newest result taken once.
#include "collectors/background_read.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using lumacord::collectors::BackgroundRead;
using namespace std::chrono_literals;

namespace {

// A read that blocks until the test lets it go, counting its passes.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> passes{0};

    int read() {
        int n = ++passes;
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return open; });
        return n;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

}  // namespace

TEST(BackgroundRead, OnePassAtATimeAndEachResultTakenOnce) {
    auto gate = std::make_shared<Gate>();
    BackgroundRead<int> reads([gate] { return gate->read(); });
    EXPECT_FALSE(reads.take());
    reads.start();
    reads.start();  // still in flight: ignored
    EXPECT_FALSE(reads.wait(20ms));
    EXPECT_TRUE(reads.running());
    gate->release();
    ASSERT_TRUE(reads.wait(10s));
    EXPECT_EQ(reads.take(), 1);
    EXPECT_FALSE(reads.take());
    EXPECT_EQ(gate->passes.load(), 1);

    // Two passes finished before a take: the newer one is what is taken.
    for (int i = 0; i < 2; ++i) {
        while (reads.running()) std::this_thread::sleep_for(1ms);
        reads.start();
        ASSERT_TRUE(reads.wait(10s));
    }
    while (reads.running()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(reads.take(), 3);
}
