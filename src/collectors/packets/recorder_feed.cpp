// The capture thread's records queued for the flight recorder.
#include "collectors/packets/recorder_feed.hpp"

#include <iterator>
#include <utility>

namespace lumacord::collectors::packets {

void RecorderFeed::empty_out() {
    std::deque<std::shared_ptr<const PacketRecord>> gone;
    std::lock_guard guard(lock_);
    gone.swap(records_);
}

void RecorderFeed::open() {
    empty_out();
    open_.store(true);
}

void RecorderFeed::close() {
    open_.store(false);
    empty_out();
}

void RecorderFeed::push(const std::shared_ptr<const PacketRecord>& record) {
    if (!is_open()) return;
    std::lock_guard guard(lock_);
    if (capacity_ == 0) return;
    if (records_.size() >= capacity_) records_.pop_front();
    records_.push_back(record);
}

FedPackets RecorderFeed::take() {
    std::deque<std::shared_ptr<const PacketRecord>> taken;
    FedPackets out;
    {
        std::lock_guard guard(lock_);
        taken.swap(records_);
    }
    out.records.assign(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    return out;
}

}  // namespace lumacord::collectors::packets
