// The hand-over of packet events from the capture thread to the alert engine. Every captured record
// passes here in capture order, so the detectors see all of them however fast the packet store
// turns over (at 20,000 packets per second the store's 5,000 records last a quarter of a second,
// far less than a tick).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <variant>

#include "collectors/network_intel/events.hpp"

namespace lumacord::collectors::network_intel {

struct QueuedEvent {
    std::variant<SynEvent, DnsQueryEvent, DnsResponseEvent> event;
    std::int64_t captured_ns = 0;  // the record's capture instant (epoch nanoseconds), 0 when unknown
};

struct DrainedEvents {
    std::deque<QueuedEvent> events;  // oldest first
    std::uint64_t last_number = 0;   // the highest record number handed over so far, 0 before any
};

// Bounded: under a flood the oldest events go first and are counted, so memory stays within the
// cap whatever the link carries. Shared between the capture thread and the run loop.
class PacketEventQueue {
public:
    static constexpr std::size_t default_capacity = 1'000'000;

    explicit PacketEventQueue(std::size_t capacity = default_capacity) : capacity_(capacity) {}

    // Every record passes here, events or not, so the hand-over mark moves with the capture.
    void push(std::uint64_t number, const PacketEvents& events, std::int64_t captured_ns);
    // Everything queued since the last drain.
    DrainedEvents drain();

    std::uint64_t dropped() const;
    std::size_t size() const;

private:
    void append(QueuedEvent event);

    mutable std::mutex lock_;
    std::deque<QueuedEvent> events_;
    std::size_t capacity_;
    std::atomic<std::uint64_t> last_number_{0};
    std::uint64_t dropped_ = 0;
};

}  // namespace lumacord::collectors::network_intel
