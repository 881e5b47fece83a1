// The hand-over of captured records from the capture thread to the flight recorder. The packet store
// keeps only the newest 5,000 records, which a busy link turns over several times a tick, so the
// recorder takes its packets here, as they are captured, instead of from the store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "collectors/packets/record_weight.hpp"

namespace lumacord::collectors::packets {

struct PacketRecord;

using RecordList = std::vector<std::shared_ptr<const PacketRecord>>;

// One step's hand-over, kept by the run loop from step to step so its buffers are reused.
struct FedPackets {
    RecordList records;   // fed since the last take, in capture order
    RecordList released;  // what the recorder let go of, to be handed back with give_back()
    // Records the feed let go of since the last take to stay within its byte budget, where its
    // count limit would have kept them.
    std::uint64_t over_budget = 0;
};

// Open only while the recorder is armed: a closed feed costs the capture thread one atomic load
// per record. Bounded in records and in bytes, since the run loop may stall (a slow export, a
// paused screen); the oldest waiting records go first. They are no loss: the recorder keeps no
// more packets than the feed holds, in records or in bytes, so they would have left the record
// anyway.
//
// The records the recorder lets go of come back here and the capture thread frees them, one for
// each record it feeds: the memory goes back to the allocator cache of the thread that takes it
// again at once, instead of tens of thousands of frees from the run loop's thread each step.
class RecorderFeed {
public:
    // The recorder keeps no more packets than this, so a longer backlog could not be kept anyway.
    static constexpr std::size_t default_capacity = 20'000;
    static constexpr std::size_t default_byte_budget = default_capacity * ordinary_record_allowance;
    // Handed-back records wait for the capture thread up to this weight; beyond it they are let go
    // at once: a tick's worth of big frames would otherwise wait beside the record's full budget.
    static constexpr std::size_t returned_byte_budget = 32 << 20;

    explicit RecorderFeed(std::size_t capacity = default_capacity, std::size_t byte_budget = default_byte_budget)
        : capacity_(capacity), byte_budget_(byte_budget) {}

    // Opening or closing empties the feed.
    void open();
    void close();
    bool is_open() const { return open_.load(std::memory_order_relaxed); }

    // The capture thread: one record, and one record handed back is let go.
    void push(const std::shared_ptr<const PacketRecord>& record);
    // The capture thread on a quiet line: everything handed back is let go.
    void let_go_returned();
    // Everything fed since the last take, into `into.records` (emptied first, its room kept), and
    // the count of records let go over the byte budget meanwhile into `into.over_budget`.
    void take(FedPackets& into);
    // Hands `records` back for the capture thread to let go; emptied. What a closed feed is handed,
    // what passes a ring's count or returned_byte_budget, and what the capture thread has not let
    // go of since the last hand-back are let go here.
    void give_back(RecordList& records);

private:
    std::atomic<bool> open_{false};
    mutable std::mutex lock_;
    RecordList ring_;        // `capacity_` slots while open; the oldest record at `head_`
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;  // record_weight of the records waiting in the ring
    std::uint64_t over_budget_ = 0;
    RecordList returned_;
    std::atomic<bool> has_returned_{false};
    std::size_t capacity_;
    std::size_t byte_budget_;
};

}  // namespace lumacord::collectors::packets
