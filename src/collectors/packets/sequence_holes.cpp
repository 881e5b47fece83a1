#include "collectors/packets/sequence_holes.hpp"

namespace lumacord::collectors::packets {

namespace {

// A hole this far below where its direction has got to is one the capture lost: no sender keeps
// a gigabyte unacknowledged. It goes before the sequence numbers wrap around to it.
constexpr std::uint32_t max_behind = 1u << 30;

}  // namespace

void SequenceHoles::open(std::uint32_t& set, std::uint32_t owner, std::uint32_t start, std::uint32_t end) {
    if (!held(set, owner)) set = take_set(owner);
    else touch(set);
    auto& ranges = sets_[set].ranges;
    if (ranges.size() >= max_per_direction) ranges.erase(ranges.begin());
    while (!ranges.empty() && end - ranges.front().start > max_behind) ranges.erase(ranges.begin());
    ranges.push_back(Range{start, end});
}

bool SequenceHoles::fill(std::uint32_t& set, std::uint32_t owner, std::uint32_t start, std::uint32_t end) {
    if (!held(set, owner)) {
        set = none;
        return false;
    }
    auto& ranges = sets_[set].ranges;
    bool filled = false;
    for (std::size_t i = 0; i < ranges.size();) {
        Range& hole = ranges[i];
        if (!sequence_before(start, hole.end)) {  // above this hole
            ++i;
            continue;
        }
        if (!sequence_before(hole.start, end)) break;  // below it, and so below every later one
        filled = true;
        const bool low_part = sequence_before(hole.start, start);
        const bool high_part = sequence_before(end, hole.end);
        if (low_part && high_part) {
            const Range high{end, hole.end};
            hole.end = start;
            ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i) + 1, high);
            if (ranges.size() > max_per_direction) ranges.erase(ranges.begin());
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
    if (held(set, owner)) {
        Set& s = sets_[set];
        unlink(sets_, order_, set);
        std::vector<Range>().swap(s.ranges);
        s.owner = none;
        free_.push_back(set);
        --used_;
    }
    set = none;
}

void SequenceHoles::clear() {
    std::vector<Set>().swap(sets_);
    std::vector<std::uint32_t>().swap(free_);
    order_ = ActivityOrder{};
    used_ = 0;
}

std::uint32_t SequenceHoles::take_set(std::uint32_t owner) {
    std::uint32_t set = none;
    if (used_ >= max_sets) {
        // The stalest set changes hands: its old owner's number no longer matches.
        set = order_.first;
        unlink(sets_, order_, set);
        sets_[set].ranges.clear();
    } else if (!free_.empty()) {
        set = free_.back();
        free_.pop_back();
        ++used_;
    } else {
        set = static_cast<std::uint32_t>(sets_.size());
        sets_.emplace_back();
        ++used_;
    }
    sets_[set].owner = owner;
    link(sets_, order_, set);
    return set;
}

void SequenceHoles::touch(std::uint32_t set) {
    unlink(sets_, order_, set);
    link(sets_, order_, set);
}

}  // namespace lumacord::collectors::packets
