// A capped table that, when full, lets its least recently active entry go to take a newcomer. Fed
// by the network, such a table is filled by whoever sends the most new keys: refusing newcomers
// once full would let a flood of spoofed sources blind a detector to a real scanner arriving after
// it; letting the stalest go costs the flood only its own entries.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

#include "keyed_hash.hpp"

namespace lumacord::collectors::network_intel {

// Keys come from the network, so the default hash is keyed.
template <class Key, class Value, class Hash = keyed_hash::KeyedHash>
class RecencyTable {
public:
    using Map = std::unordered_map<Key, Value, Hash>;

    explicit RecencyTable(std::size_t capacity) : capacity_(capacity) {}

    const Map& map() const { return map_; }
    std::size_t size() const { return map_.size(); }

    // The entry of `key`, now the most recently active one; none when the table lacks it.
    Value* use(const Key& key) {
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        order_.splice(order_.end(), order_, where_.at(&it->first));
        return &it->second;
    }

    // Adds a key the table lacks as the most recently active entry, first letting the least
    // recently active one go when the table is full.
    Value& add(Key key, Value value) {
        if (map_.size() >= capacity_ && !order_.empty()) remove(order_.front());
        auto [it, inserted] = map_.emplace(std::move(key), std::move(value));
        if (inserted) {
            order_.push_back(&it->first);
            where_.emplace(&it->first, std::prev(order_.end()));
        }
        return it->second;
    }

    void erase(const Key& key) {
        if (auto it = map_.find(key); it != map_.end()) remove(&it->first);
    }

    template <class Pred>
    void erase_if(Pred pred) {
        for (auto it = map_.begin(); it != map_.end();) {
            if (!pred(*it)) {
                ++it;
                continue;
            }
            auto at = where_.find(&it->first);
            order_.erase(at->second);
            where_.erase(at);
            it = map_.erase(it);
        }
    }

private:
    // Node-based maps keep their keys in place, so the recency list points at them.
    void remove(const Key* key) {
        const auto entry = map_.find(*key);  // by iterator: `key` lives in the node being erased
        auto at = where_.find(key);
        order_.erase(at->second);
        where_.erase(at);
        map_.erase(entry);
    }

    Map map_;
    std::list<const Key*> order_;  // least recently active first
    std::unordered_map<const Key*, typename std::list<const Key*>::iterator> where_;
    std::size_t capacity_;
};

}  // namespace lumacord::collectors::network_intel
