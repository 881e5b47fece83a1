#include "collectors/packets/sequence_holes.hpp"

#include <algorithm>

namespace lumacord::collectors::packets {

namespace {

// A hole this far below where its direction has got to is one the capture lost: no sender keeps
// a gigabyte unacknowledged. It goes before the sequence numbers wrap around to it.
constexpr std::uint32_t max_behind = 1u << 30;
// Room a set starts with; it doubles as it fills, up to max_per_direction.
constexpr std::size_t first_room = 4;

}  // namespace

void SequenceHoles::open(std::uint32_t& set, std::uint32_t owner, std::uint32_t start, std::uint32_t end) {
    if (!held(set, owner)) set = take_set(owner);
    auto& ranges = sets_[set].ranges;
    std::size_t stale = 0;
    while (stale < ranges.size() && end - ranges[stale].start > max_behind) ++stale;
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(stale));
    if (ranges.size() >= max_per_direction) ranges.erase(ranges.begin());
    make_room(set);
    ranges.push_back(Range{start, end});
}

void SequenceHoles::open_below(std::uint32_t& set, std::uint32_t owner, std::uint32_t start, std::uint32_t end) {
    if (!held(set, owner)) set = take_set(owner);
    auto& ranges = sets_[set].ranges;
    if (ranges.size() >= max_per_direction) ranges.erase(ranges.begin());
    make_room(set);
    ranges.insert(ranges.begin(), Range{start, end});
}

bool SequenceHoles::fill(std::uint32_t& set, std::uint32_t owner, std::uint32_t start, std::uint32_t end) {
    if (!held(set, owner)) {
        set = none;
        return false;
    }
    auto& ranges = sets_[set].ranges;
    // The first hole that ends above `start`: the holes lie apart in ascending order.
    std::size_t i = static_cast<std::size_t>(
        std::partition_point(ranges.begin(), ranges.end(),
                             [start](const Range& hole) { return !sequence_before(start, hole.end); }) -
        ranges.begin());
    bool filled = false;
    while (i < ranges.size() && sequence_before(ranges[i].start, end)) {
        filled = true;
        Range& hole = ranges[i];
        const bool low_part = sequence_before(hole.start, start);
        const bool high_part = sequence_before(end, hole.end);
        if (low_part && high_part) {
            // Split in two. With no room for one more hole, the oldest goes: the low part, when
            // this hole is the oldest.
            if (ranges.size() >= max_per_direction) {
                if (i == 0) {
                    hole.start = end;
                    break;
                }
                ranges.erase(ranges.begin());
                --i;
            }
            make_room(set);
            const Range high{end, ranges[i].end};
            ranges[i].end = start;
            ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i) + 1, high);
            break;
        }
        if (high_part) {
            hole.start = end;
            break;
        }
        if (low_part) {
            hole.end = start;
            ++i;
        } else {
            ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    if (!filled) return false;
    if (ranges.empty()) release(set, owner);
    else touch(set);
    return true;
}

void SequenceHoles::release(std::uint32_t& set, std::uint32_t owner) {
    if (held(set, owner)) let_go(set);
    set = none;
}

void SequenceHoles::clear() {
    std::vector<Set>().swap(sets_);
    std::vector<std::uint32_t>().swap(free_);
    order_ = ActivityOrder{};
    room_ = 0;
}

std::uint32_t SequenceHoles::take_set(std::uint32_t owner) {
    std::uint32_t set = none;
    if (!free_.empty()) {
        set = free_.back();
        free_.pop_back();
    } else {
        set = static_cast<std::uint32_t>(sets_.size());
        sets_.emplace_back();
    }
    sets_[set].owner = owner;
    link(sets_, order_, set);
    return set;
}

void SequenceHoles::let_go(std::uint32_t set) {
    Set& s = sets_[set];
    room_ -= s.ranges.capacity();
    unlink(sets_, order_, set);
    std::vector<Range>().swap(s.ranges);
    s.owner = none;
    free_.push_back(set);
}

void SequenceHoles::make_room(std::uint32_t set) {
    touch(set);
    auto& ranges = sets_[set].ranges;
    if (ranges.size() < ranges.capacity()) return;
    const std::size_t before = ranges.capacity();
    ranges.reserve(std::min(std::max(before * 2, first_room), max_per_direction));
    room_ += ranges.capacity() - before;
    // The sets touched longest ago go, their owners' numbers reading none from now on.
    while (room_ > max_holes && order_.first != set) let_go(order_.first);
}

void SequenceHoles::touch(std::uint32_t set) {
    unlink(sets_, order_, set);
    link(sets_, order_, set);
}

}  // namespace lumacord::collectors::packets
