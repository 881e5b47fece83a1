/*
 * Keeps a history of the connections seen in successive socket listings, so that one that has gone
 * stays known as inactive. Each update matches the listing against the entries through a hash
 * index of positions, refreshes or appends entries, marks those not listed inactive and, past the
 * size limit, drops old inactive ones. The index must always agree with the entries' positions, so
 * removal rebuilds it.
 */
#include "collectors/connection_history.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "own_connections.hpp"

namespace lumacord::collectors::connections {

ConnectionKey ConnectionKey::of(const Connection& c) { return {c.protocol, c.local_addr, c.remote_addr, c.pid}; }

std::size_t ConnectionKeyHash::operator()(const ConnectionKey& key) const noexcept {
    keyed_hash::SipHasher h(this->key);
    h.write_text(key.protocol);
    h.write_text(key.local_addr);
    h.write_text(key.remote_addr);
    // Shifted by one so that no pid (0) and pid 0 (1) hash differently; widened first, so the
    // largest 32-bit pid cannot wrap to 0.
    h.write_u64(key.pid ? std::uint64_t{*key.pid} + 1 : 0);
    return static_cast<std::size_t>(h.finish());
}

// With a pid, the process decides alone, and a nameless one matches only this process itself. The
// addresses are consulted only when the listing gives no pid.
bool is_own_socket(const Connection& c) {
    if (c.pid) {
        static const auto self = static_cast<std::uint32_t>(::getpid());
        return *c.pid == self || (c.process_name && command::started_here(*c.pid, *c.process_name));
    }
    return own_connections::own_listed(c.protocol, c.local_addr, c.remote_addr);
}

bool connected_state(std::string_view state) {
    static constexpr std::array<std::string_view, 6> states{"ESTABLISHED", "CLOSE-WAIT", "FIN-WAIT-1",
                                                             "FIN-WAIT-2",  "CLOSING",    "LAST-ACK"};
    return std::find(states.begin(), states.end(), state) != states.end();
}

ConnectionTracker::ConnectionTracker(OwnSocket own_socket) : own_socket_(std::move(own_socket)) {}

bool ConnectionTracker::listed_with_process(const Connection& c) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const TrackedConnection& e) {
        return e.pid && e.protocol == c.protocol && e.local_addr == c.local_addr && e.remote_addr == c.remote_addr;
    });
}

void ConnectionTracker::update(const std::vector<Connection>& connections) {
    update(connections, std::chrono::steady_clock::now());
}

// Ownership and leftover are settled when a key first appears; later listings leave them as they
// are.
void ConnectionTracker::update(const std::vector<Connection>& connections,
                               std::chrono::steady_clock::time_point now) {
    // Seen flags by position: the closing check then costs nothing per entry but a look.
    std::vector<char> seen(entries_.size(), 0);
    for (const Connection& c : connections) {
        ConnectionKey key = ConnectionKey::of(c);
        if (auto it = index_.find(key); it != index_.end()) {
            TrackedConnection& entry = entries_[it->second];
            entry.last_seen = now;
            entry.state = c.state;
            entry.active = true;
            entry.ever_established = entry.ever_established || connected_state(c.state);
            // A key repeated within one listing may find an entry appended moments ago, which has
            // no flag here.
            if (it->second < seen.size()) seen[it->second] = 1;
            continue;
        }
        const bool connected = connected_state(c.state);
        // The pid is part of the key: a socket first listed ESTABLISHED with pid 812, then
        // FIN-WAIT-1 without one, gets a second entry, marked as leftover.
        const bool own = own_socket_ && own_socket_(c);
        // Only a closing socket can have lost its process; ESTABLISHED ones never are leftovers.
        const bool leftover = connected && !c.pid && c.state != "ESTABLISHED" && listed_with_process(c);
        index_.emplace(std::move(key), entries_.size());
        entries_.push_back(TrackedConnection{c.protocol, c.local_addr, c.remote_addr, c.pid, c.state,
                                             c.process_name, now, now, true, connected, own, leftover});
    }
    // Entries appended by this update lie past `seen` and are active.
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (!seen[i]) entries_[i].active = false;
    if (entries_.size() > max_entries) trim();
}

// The pointer holds only until the next update, which may move entries.
const TrackedConnection* ConnectionTracker::find(const ConnectionKey& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// Active entries are never dropped: 5 over the limit with 3 inactive removes those 3 and stays 2
// over. Needs more than `max_entries` entries, or the excess would wrap.
void ConnectionTracker::trim() {
    std::vector<std::size_t> closed;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (!entries_[i].active) closed.push_back(i);
    // Oldest first; entries first seen in the same update keep their list order.
    std::stable_sort(closed.begin(), closed.end(),
                     [this](std::size_t a, std::size_t b) { return entries_[a].first_seen < entries_[b].first_seen; });
    const std::size_t excess = entries_.size() - max_entries;
    closed.resize(std::min(excess, closed.size()));
    if (closed.empty()) return;

    std::vector<char> drop(entries_.size(), 0);
    for (std::size_t i : closed) drop[i] = 1;
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (!drop[i]) entries_[out++] = std::move(entries_[i]);
    entries_.resize(out);
    rebuild_index();
}

void ConnectionTracker::rebuild_index() {
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key(), i);
}

}  // namespace lumacord::collectors::connections
