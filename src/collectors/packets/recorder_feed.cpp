// The capture thread's records queued for the flight recorder, in a ring the size of the record.
#include "collectors/packets/recorder_feed.hpp"

#include <algorithm>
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
    }
}

void RecorderFeed::push(const std::shared_ptr<const PacketRecord>& record) {
    if (!is_open()) return;
    std::lock_guard guard(lock_);
    if (!returned_.empty()) {
        returned_.pop_back();
        if (returned_.empty()) has_returned_.store(false, std::memory_order_relaxed);
    }
    if (ring_.empty()) return;
    if (count_ == ring_.size()) {
        ring_[head_] = record;  // the oldest waiting record goes
        head_ = (head_ + 1) % ring_.size();
    } else {
        ring_[(head_ + count_) % ring_.size()] = record;
        ++count_;
    }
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
}

void RecorderFeed::give_back(RecordList& records) {
    {
        std::lock_guard guard(lock_);
        if (is_open()) {
            // More than a ring's worth waiting means the capture is not taking them: those go here.
            const std::size_t room = capacity_ > returned_.size() ? capacity_ - returned_.size() : 0;
            const std::size_t keep = std::min(room, records.size());
            returned_.insert(returned_.end(), std::make_move_iterator(records.end() - static_cast<std::ptrdiff_t>(keep)),
                             std::make_move_iterator(records.end()));
            records.resize(records.size() - keep);
            if (!returned_.empty()) has_returned_.store(true, std::memory_order_relaxed);
        }
    }
    records.clear();
}

}  // namespace lumacord::collectors::packets
