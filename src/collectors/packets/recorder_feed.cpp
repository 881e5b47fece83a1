// The capture thread's records queued for the flight recorder, in a ring the size of the record.
#include "collectors/packets/recorder_feed.hpp"

#include <iterator>
#include <utility>

namespace lumacord::collectors::packets {

void RecorderFeed::open() {
    RecordList gone;
    std::lock_guard guard(lock_);
    gone.swap(ring_);
    ring_.resize(capacity_);
    head_ = 0;
    count_ = 0;
    bytes_ = 0;
    over_budget_ = 0;
    open_.store(true);
}

void RecorderFeed::close() {
    RecordList ring;
    RecordList returned;
    {
        std::lock_guard guard(lock_);
        open_.store(false);
        ring.swap(ring_);
        returned.swap(returned_);
        has_returned_.store(false);
        head_ = 0;
        count_ = 0;
        bytes_ = 0;
        over_budget_ = 0;
    }
}

void RecorderFeed::push(const std::shared_ptr<const PacketRecord>& record) {
    if (!is_open()) return;
    const std::size_t weight = record_weight(*record);
    std::lock_guard guard(lock_);
    if (!returned_.empty()) {
        returned_.pop_back();
        if (returned_.empty()) has_returned_.store(false, std::memory_order_relaxed);
    }
    if (ring_.empty()) return;
    // The oldest waiting records go while the ring is full, or too heavy to take this one.
    while (count_ > 0 && (count_ == ring_.size() || bytes_ + weight > byte_budget_)) {
        if (count_ < ring_.size()) ++over_budget_;
        bytes_ -= record_weight(*ring_[head_]);
        ring_[head_].reset();
        head_ = (head_ + 1) % ring_.size();
        --count_;
    }
    ring_[(head_ + count_) % ring_.size()] = record;
    ++count_;
    bytes_ += weight;
}

void RecorderFeed::let_go_returned() {
    if (!has_returned_.load(std::memory_order_relaxed)) return;
    RecordList returned;
    {
        std::lock_guard guard(lock_);
        returned.swap(returned_);
        has_returned_.store(false, std::memory_order_relaxed);
    }
}

void RecorderFeed::take(FedPackets& into) {
    into.records.clear();
    std::lock_guard guard(lock_);
    into.records.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) into.records.push_back(std::move(ring_[(head_ + i) % ring_.size()]));
    head_ = 0;
    count_ = 0;
    bytes_ = 0;
    into.over_budget = std::exchange(over_budget_, 0);
}

void RecorderFeed::give_back(RecordList& records) {
    // The newest of them wait for the capture thread, as many as a ring holds and within the
    // budget for handed-back records; weighed before the lock, which the capture thread waits for.
    std::size_t keep = 0;
    std::size_t bytes = 0;
    while (keep < records.size() && keep < capacity_) {
        const std::size_t weight = record_weight(*records[records.size() - 1 - keep]);
        if (bytes + weight > returned_byte_budget) break;
        bytes += weight;
        ++keep;
    }
    RecordList stale;
    {
        std::lock_guard guard(lock_);
        if (is_open()) {
            // Those of the last hand-back still waiting: no capture has come to take their memory
            // back, so they go here with the rest.
            if (!returned_.empty()) {
                stale.swap(returned_);
                returned_.reserve(stale.capacity());
            }
            returned_.insert(returned_.end(), std::make_move_iterator(records.end() - static_cast<std::ptrdiff_t>(keep)),
                             std::make_move_iterator(records.end()));
            has_returned_.store(!returned_.empty(), std::memory_order_relaxed);
        }
    }
    records.clear();
}

}  // namespace lumacord::collectors::packets
