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
#include "keyed_hash.hpp"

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

// Keyed: remote peers choose their addresses and ports.
struct ConnectionKeyHash {
    keyed_hash::HashKey key = keyed_hash::HashKey::random();
    std::size_t operator()(const ConnectionKey& key) const noexcept;
};

// A socket of this process, or of a program it started (`command::started_here`; the connection
// pass names the sockets such a program held, also once it has let go of them or ended, when ss
// lists them without a process), or one its web client opened that the process has let go of and
// the kernel still lists (FIN-WAIT, TIME-WAIT), or one the capture saw a lookup of its own use.
bool is_own_socket(const Connection& connection);

// ESTABLISHED, or a state that only follows it (CLOSE-WAIT, FIN-WAIT-1, FIN-WAIT-2, CLOSING,
// LAST-ACK): the socket was connected, even when it is first seen already closing.
bool connected_state(std::string_view state);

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
    // Listed connected at least once: ESTABLISHED, or a state that only follows it.
    bool ever_established = false;
    // One of the program's own sockets (its web requests and lookups) or of a program it started
    // (ping, traceroute, host).
    bool own_traffic = false;
    // First listed without a process, closing, while the same connection is listed with its
    // process: what the kernel keeps of it after the process let go (FIN-WAIT, LAST-ACK).
    bool leftover = false;

    // A connection of the host's that opened, for the Timeline: connected once, neither the
    // program's own nor the leftover of one listed already.
    bool opened_connection() const { return ever_established && !own_traffic && !leftover; }

    ConnectionKey key() const { return {protocol, local_addr, remote_addr, pid}; }
};

class ConnectionTracker {
public:
    // Closed entries beyond this many are dropped, oldest first; open ones never are.
    static constexpr std::size_t max_entries = 2000;
    // Whether a socket is the program's own; asked once per new connection.
    using OwnSocket = std::function<bool(const Connection&)>;

    explicit ConnectionTracker(OwnSocket own_socket = is_own_socket);

    // Marks the listed connections seen now (new ones appended), the others closed, then trims.
    void update(const std::vector<Connection>& connections);
    void update(const std::vector<Connection>& connections, std::chrono::steady_clock::time_point now);

    // In first-seen order, except where trimming closed gaps.
    const std::vector<TrackedConnection>& entries() const { return entries_; }
    const TrackedConnection* find(const ConnectionKey& key) const;

private:
    bool listed_with_process(const Connection& connection) const;
    void trim();
    void rebuild_index();

    OwnSocket own_socket_;
    std::vector<TrackedConnection> entries_;
    std::unordered_map<ConnectionKey, std::size_t, ConnectionKeyHash> index_;
};

}  // namespace lumacord::collectors::connections
