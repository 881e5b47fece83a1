/*
 * Counts the users of each address text: acquire adds one, release takes one away, and at zero the
 * number goes to free_ for the next new text, so a number names its text only while held.
 */
#include "collectors/packets/stream_storage.hpp"

namespace lumacord::collectors::packets {

std::optional<std::uint32_t> AddressPool::find(std::string_view text) const {
    auto found = uses_.find(text);
    if (found == uses_.end()) return std::nullopt;
    return found->second.id;
}

std::uint32_t AddressPool::acquire(std::string_view text) {
    auto found = uses_.find(text);
    if (found == uses_.end()) {
        std::uint32_t id = 0;
        if (free_.empty()) {
            id = static_cast<std::uint32_t>(texts_.size());
            texts_.push_back(nullptr);
        } else {
            id = free_.back();
            free_.pop_back();
        }
        // The count starts at 0 because the increment below, shared with known texts, makes it 1.
        found = uses_.emplace(std::string(text), Use{id, 0}).first;
        texts_[id] = &found->first;
    }
    ++found->second.count;
    return found->second.id;
}

void AddressPool::release(std::uint32_t id) {
    // The id must still be held: a released one has a null text.
    auto found = uses_.find(std::string_view(*texts_[id]));
    if (--found->second.count > 0) return;
    texts_[id] = nullptr;
    free_.push_back(id);
    uses_.erase(found);
}

void AddressPool::clear() {
    uses_ = {};
    std::vector<const std::string*>().swap(texts_);
    std::vector<std::uint32_t>().swap(free_);
}

}  // namespace lumacord::collectors::packets
