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
// the directions of one table). The cap on sets gives the set touched longest ago to another
// owner; its old owner's number then reads as no set.
class SequenceHoles {
public:
    static constexpr std::uint32_t none = UINT32_MAX;
    // A direction keeps its newest holes; the oldest goes first. Under reordering, holes are
    // filled within a round trip; one that outlives 32 newer ones was most likely lost to the
    // capture (a drop in the kernel's buffer), and is never filled.
    static constexpr std::size_t max_per_direction = 32;
    // Sets held at once over all directions: 8,192 full ones hold about 2.4 MB.
    static constexpr std::size_t max_sets = 8192;

    // Records the hole [start, end), which lies above every hole of the set (a direction's holes
    // open at what it has sent so far, which only grows). Makes the set when there is none.
    void open(std::uint32_t& set, std::uint32_t owner, std::uint32_t start, std::uint32_t end);
    // Takes [start, end) out of the holes of the set, shrinking or splitting those it covers in
    // part: whether any of it lay in a hole. A set left empty goes, and `set` reads none.
    bool fill(std::uint32_t& set, std::uint32_t owner, std::uint32_t start, std::uint32_t end);
    // Lets go of the set (a new connection on the conversation, or the conversation gone).
    void release(std::uint32_t& set, std::uint32_t owner);
    void clear();

    // Sets held, and the holes of one (none: 0).
    std::size_t sets() const { return used_; }
    std::size_t holes(std::uint32_t set, std::uint32_t owner) const {
        return held(set, owner) ? sets_[set].ranges.size() : 0;
    }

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
    void touch(std::uint32_t set);

    std::vector<Set> sets_;
    std::vector<std::uint32_t> free_;
    ActivityOrder order_;  // the sets held, touched longest ago first
    std::size_t used_ = 0;
};

}  // namespace lumacord::collectors::packets
