// The capture thread's events queued for the run loop's alert engine.
#include "collectors/network_intel/event_queue.hpp"

#include <algorithm>
#include <utility>

namespace lumacord::collectors::network_intel {

void PacketEventQueue::append(QueuedEvent event) {
    if (capacity_ == 0) {
        ++dropped_;
        return;
    }
    if (events_.size() >= capacity_) {
        events_.pop_front();
        ++dropped_;
    }
    events_.push_back(std::move(event));
}

void PacketEventQueue::push(std::uint64_t number, const PacketEvents& events, std::int64_t captured_ns) {
    // Most records carry no event: then only the number moves, without taking the lock.
    std::uint64_t seen = last_number_.load(std::memory_order_relaxed);
    while (seen < number && !last_number_.compare_exchange_weak(seen, number, std::memory_order_release)) {
    }
    if (!events.syn && !events.dns_query && !events.dns_response) return;
    std::lock_guard guard(lock_);
    // The order the tick used to hand them over in: SYN, then the DNS query, then the response.
    if (events.syn) append({*events.syn, captured_ns});
    if (events.dns_query) append({*events.dns_query, captured_ns});
    if (events.dns_response) append({*events.dns_response, captured_ns});
}

DrainedEvents PacketEventQueue::drain() {
    DrainedEvents out;
    std::lock_guard guard(lock_);
    out.events.swap(events_);
    out.last_number = last_number_.load(std::memory_order_acquire);
    return out;
}

std::uint64_t PacketEventQueue::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

std::size_t PacketEventQueue::size() const {
    std::lock_guard guard(lock_);
    return events_.size();
}

}  // namespace lumacord::collectors::network_intel
