// The hand-over of captured records from the capture thread to the flight recorder. The packet store
// keeps only the newest 5,000 records, which a busy link turns over several times a tick, so the
// recorder takes its packets here, as they are captured, instead of from the store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace lumacord::collectors::packets {

struct PacketRecord;

struct FedPackets {
    std::vector<std::shared_ptr<const PacketRecord>> records;  // capture order
};

// Open only while the recorder is armed: a closed feed costs the capture thread one atomic load
// per record. Bounded, since the run loop may stall (a slow export, a paused screen); the oldest
// waiting records go first. They are no loss: the recorder keeps no more packets than the feed
// holds, so they would have left the record anyway.
class RecorderFeed {
public:
    // The recorder keeps no more packets than this, so a longer backlog could not be kept anyway.
    static constexpr std::size_t default_capacity = 20'000;

    explicit RecorderFeed(std::size_t capacity = default_capacity) : capacity_(capacity) {}

    // Opening or closing empties the feed.
    void open();
    void close();
    bool is_open() const { return open_.load(std::memory_order_relaxed); }

    void push(const std::shared_ptr<const PacketRecord>& record);
    // Everything fed since the last take.
    FedPackets take();

private:
    void empty_out();

    std::atomic<bool> open_{false};
    mutable std::mutex lock_;
    std::deque<std::shared_ptr<const PacketRecord>> records_;
    std::size_t capacity_;
};

}  // namespace lumacord::collectors::packets
