// Every connection the collector has listed since start-up, with when it was first and last seen
// and whether it is still open; the oldest closed ones go once there are more than 2000.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "collectors/command.hpp"
#include "collectors/connections.hpp"

namespace lumacord::collectors::connections {

// A connection's identity: the same protocol, addresses and pid (or both without one).
struct ConnectionKey {
    std::string protocol;
    std::string local_addr;
    std::string remote_addr;
    std::optional<std::uint32_t> pid;

    static ConnectionKey of(const Connection& connection);
    bool operator==(const ConnectionKey&) const = default;
};

struct ConnectionKeyHash {
    std::size_t operator()(const ConnectionKey& key) const noexcept;
};

struct TrackedConnection {
    std::string protocol;
    std::string local_addr;
    std::string remote_addr;
    std::optional<std::uint32_t> pid;
    std::string state;                        // as of the latest update that listed it
    std::optional<std::string> process_name;  // as first seen, never changed
    std::chrono::steady_clock::time_point first_seen;
    std::chrono::steady_clock::time_point last_seen;
    bool active = false;  // listed by the latest update; false: closed
    bool ever_established = false;  // listed as "ESTABLISHED" at least once
    bool own_probe = false;         // opened by a program this one started (ping, traceroute, host)

    ConnectionKey key() const { return {protocol, local_addr, remote_addr, pid}; }
};

class ConnectionTracker {
public:
    // Closed entries beyond this many are dropped, oldest first; open ones never are.
    static constexpr std::size_t max_entries = 2000;
    // Whether a process (pid, name) is one this program started; asked once per new connection.
    using StartedHere = std::function<bool(std::uint32_t pid, std::string_view process_name)>;

    explicit ConnectionTracker(StartedHere started_here = command::started_here);

    // Marks the listed connections seen now (new ones appended), the others closed, then trims.
    void update(const std::vector<Connection>& connections);
    void update(const std::vector<Connection>& connections, std::chrono::steady_clock::time_point now);

    // In first-seen order, except where trimming closed gaps.
    const std::vector<TrackedConnection>& entries() const { return entries_; }
    const TrackedConnection* find(const ConnectionKey& key) const;

private:
    void trim();
    void rebuild_index();

    StartedHere started_here_;
    std::vector<TrackedConnection> entries_;
    std::unordered_map<ConnectionKey, std::size_t, ConnectionKeyHash> index_;
};

}  // namespace lumacord::collectors::connections
