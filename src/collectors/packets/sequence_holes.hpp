// Holes in the sequence space of TCP directions: stretches below what a direction has sent that
// the capture has not seen, because later segments came first (reordered on the way) or because
// they were lost before the capture point and will be sent again. A segment that fills a hole is
// seen for the first time; only one over sequence seen before is data sent again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "collectors/packets/stream_storage.hpp"

namespace lumacord::collectors::packets {

// Whether sequence number a comes before b. Sequence numbers wrap at 2^32: a is before b when the
// distance from b to a, read as signed, is negative.
inline bool sequence_before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

// The holes of many directions, a set per direction held only while it has any: most directions
// have none most of the time, so a conversation pays for holes only while they are open.
//
// A direction keeps the number of its set and passes it in with its owner number (unique among
// the directions of one table). The cap on the holes of all sets lets go of the sets touched
// longest ago; their old owners' numbers then read as no set.
class SequenceHoles {
public:
    static constexpr std::uint32_t none = UINT32_MAX;
    // A direction keeps its newest holes; the oldest goes first. Reordering opens a hole for each
    // segment that overtakes another, and they close within the delay: measured, a transfer with
    // a quarter of its segments 10 ms ahead of the rest had up to 70 open at once in one
    // direction, and a faster line has more. A hole that outlives a thousand newer ones was lost to the capture
    // (a drop in the kernel's buffer) and is never filled.
    static constexpr std::size_t max_per_direction = 1024;
    // Room for holes over all sets (8 bytes each: 1 MiB), counted as the sets reserve it.
    static constexpr std::size_t max_holes = 131'072;

    // Records the hole [start, end), which lies above every hole of the set (a direction's holes
    // open at what it has sent so far, which only grows). Makes the set when there is none.
    void open(std::uint32_t& set, std::uint32_t owner, std::uint32_t start, std::uint32_t end);
    // Records the hole [start, end), which lies below every hole of the set: a direction the
    // capture joined late, sending what it had sent before. With no room, the lowest it had goes.
    void open_below(std::uint32_t& set, std::uint32_t owner, std::uint32_t start, std::uint32_t end);
    // Takes [start, end) out of the holes of the set, shrinking or splitting those it covers in
    // part: whether any of it lay in a hole. A set left empty goes, and `set` reads none.
    bool fill(std::uint32_t& set, std::uint32_t owner, std::uint32_t start, std::uint32_t end);
    // Lets go of the set (a new connection on the conversation, or the conversation gone).
    void release(std::uint32_t& set, std::uint32_t owner);
    void clear();

private:
    struct Range {
        std::uint32_t start = 0, end = 0;
    };
    struct Set {
        std::vector<Range> ranges;  // ascending, apart from each other
        std::uint32_t owner = none;
        std::uint32_t prev = none, next = none;  // in order_
    };

    bool held(std::uint32_t set, std::uint32_t owner) const {
        return set < sets_.size() && sets_[set].owner == owner;
    }
    std::uint32_t take_set(std::uint32_t owner);
    void let_go(std::uint32_t set);
    // Marks the set as just used, and gives it room for one more hole.
    void make_room(std::uint32_t set);
    void touch(std::uint32_t set);

    std::vector<Set> sets_;
    std::vector<std::uint32_t> free_;
    ActivityOrder order_;  // the sets held, touched longest ago first
    std::size_t room_ = 0;  // holes the sets held have room for
};

}  // namespace lumacord::collectors::packets
