// The stream tracker's storage: address texts held once however many conversations use them, an
// index from a key to a slot number that costs a few bytes per conversation, and lists of entries
// in the order they were last used. A table of tens of thousands of ended conversations stays
// small with them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keyed_hash.hpp"

namespace lumacord::collectors::packets {

// Address texts by number, counted: a text goes when its last user lets it go.
class AddressPool {
public:
    std::optional<std::uint32_t> find(std::string_view text) const;
    // The text's number, held once more.
    std::uint32_t acquire(std::string_view text);
    void release(std::uint32_t id);
    const std::string& text(std::uint32_t id) const { return *texts_[id]; }
    void clear();

private:
    struct Use {
        std::uint32_t id = 0;
        std::uint32_t count = 0;
    };
    // Keyed: senders choose the addresses. A cleared pool draws a new key with its new map.
    std::unordered_map<std::string, Use, keyed_hash::KeyedHash, std::equal_to<>> uses_;
    std::vector<const std::string*> texts_;  // into uses_, whose nodes stay put
    std::vector<std::uint32_t> free_;
};

// Slot numbers by the hash of their key, which the caller keeps with the slot: linear probing in a
// power-of-two table at most half full, removal by shifting the run back (no tombstones). Linear
// probing is only as good as the hash: the caller's must be keyed, or a sender who can predict it
// lines its keys up in one run.
class SlotIndex {
public:
    static constexpr std::uint32_t none = UINT32_MAX;

    // The slot whose key `is_key(slot)` accepts, or none.
    template <class IsKey>
    std::uint32_t find(std::size_t hash, IsKey&& is_key) const {
        if (cells_.empty()) return none;
        for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
            ++probes_;
            const std::uint32_t slot = cells_[i];
            if (slot == none || is_key(slot)) return slot;
        }
    }

    // The cell that holds `slot`, whose key hashes to `hash`.
    std::size_t cell_of(std::uint32_t slot, std::size_t hash) const {
        std::size_t i = home(hash);
        while (cells_[i] != slot) i = (i + 1) & mask();
        return i;
    }
    // Cells looked at by lookups and insertions since the index was made.
    std::uint64_t probes() const { return probes_; }

    // `hash_of(slot)` rehashes the slots already in when the table grows.
    template <class HashOf>
    void insert(std::uint32_t slot, std::size_t hash, HashOf&& hash_of) {
        if ((used_ + 1) * 2 > cells_.size()) grow(hash_of);
        place(slot, hash);
        ++used_;
    }

    template <class HashOf>
    void erase(std::uint32_t slot, std::size_t hash, HashOf&& hash_of) {
        std::size_t i = home(hash);
        while (cells_[i] != slot) i = (i + 1) & mask();
        // Pull back every later entry of the run that may sit at or before the hole.
        for (std::size_t j = (i + 1) & mask(); cells_[j] != none; j = (j + 1) & mask()) {
            const std::size_t want = home(hash_of(cells_[j]));
            const bool movable = i <= j ? (want <= i || want > j) : (want <= i && want > j);
            if (!movable) continue;
            cells_[i] = cells_[j];
            i = j;
        }
        cells_[i] = none;
        --used_;
    }

    void clear() {
        std::vector<std::uint32_t>().swap(cells_);
        used_ = 0;
    }

private:
    std::size_t mask() const { return cells_.size() - 1; }
    std::size_t home(std::size_t hash) const { return hash & mask(); }

    void place(std::uint32_t slot, std::size_t hash) {
        std::size_t i = home(hash);
        for (++probes_; cells_[i] != none; ++probes_) i = (i + 1) & mask();
        cells_[i] = slot;
    }

    template <class HashOf>
    void grow(HashOf& hash_of) {
        std::vector<std::uint32_t> old(std::max<std::size_t>(cells_.size() * 2, 64), none);
        old.swap(cells_);
        for (std::uint32_t slot : old)
            if (slot != none) place(slot, hash_of(slot));
    }

    std::vector<std::uint32_t> cells_;
    std::size_t used_ = 0;
    mutable std::uint64_t probes_ = 0;
};

// Nodes of one vector in the order they were last used, stalest first, linked through their
// `prev` and `next` numbers: a table under a cap finds what to let go in one step.
struct ActivityOrder {
    static constexpr std::uint32_t none = UINT32_MAX;
    std::uint32_t first = none, last = none;
};

template <class Node>
void link(std::vector<Node>& nodes, ActivityOrder& order, std::uint32_t at) {
    Node& n = nodes[at];
    n.prev = order.last;
    n.next = ActivityOrder::none;
    if (order.last != ActivityOrder::none) nodes[order.last].next = at;
    else order.first = at;
    order.last = at;
}

template <class Node>
void unlink(std::vector<Node>& nodes, ActivityOrder& order, std::uint32_t at) {
    Node& n = nodes[at];
    if (n.prev != ActivityOrder::none) nodes[n.prev].next = n.next;
    else order.first = n.next;
    if (n.next != ActivityOrder::none) nodes[n.next].prev = n.prev;
    else order.last = n.prev;
    n.prev = n.next = ActivityOrder::none;
}

}  // namespace lumacord::collectors::packets
