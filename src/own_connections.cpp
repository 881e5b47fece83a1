#include "own_connections.hpp"

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "collectors/connection_rates.hpp"
#include "socket_address.hpp"

namespace lumacord::own_connections {

namespace {

// IPv4 addresses in their IPv4-mapped form, so 10.0.0.1 and ::ffff:10.0.0.1 are one peer.
using socket_address::Address;
using socket_address::parse_address;

struct Connection {
    int fd = -1;  // -1 once closed
    std::uint16_t local_port = 0;
    Address peer{};
    std::uint16_t peer_port = 0;
    std::int64_t opened_ns = 0;
    std::optional<std::int64_t> closed_ns;
};

// Closed connections beyond this many go, oldest first; requests are paced, so it is never reached.
constexpr std::size_t max_closed = 4096;

// Both ends of a lookup's packet, in the order of the packet that was seen last.
struct LookupSocket {
    bool udp = false;
    socket_address::Endpoint a{}, b{};
    std::int64_t last_ns = 0;
};

// The resolver runs one lookup at a time, each a few sockets: never reached by its own lookups.
constexpr std::size_t max_lookup_sockets = 4096;

struct TracerouteRun {
    std::uint64_t number = 0;
    Address target{};
    std::uint16_t first_port = 0, ports = 0;
    std::optional<std::int64_t> ended_ns;
};

// A UDP socket is gone once closed: only a listing under way at the end can still show a probe.
constexpr std::chrono::seconds probes_listed_after_end{10};
// One traceroute runs at a time; this bounds runs that never report their end.
constexpr std::size_t max_traceroute_runs = 16;

struct Registry {
    std::mutex lock;
    std::deque<Connection> connections;  // in the order they opened
    std::deque<LookupSocket> lookups;    // least recently seen first
    std::deque<TracerouteRun> traceroutes;
    std::uint64_t traceroutes_started = 0;
};

// Never destroyed: a detached worker (the metrics sender) may still open or close a socket while
// the program exits.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Called with the lock held.
void forget_old(Registry& r, std::int64_t now_ns) {
    const std::int64_t memory = std::chrono::nanoseconds(memory_after_close).count();
    std::size_t closed = 0;
    for (const auto& c : r.connections) closed += c.closed_ns ? 1 : 0;
    for (auto it = r.connections.begin(); it != r.connections.end();) {
        if (it->closed_ns && (now_ns - *it->closed_ns > memory || closed > max_closed)) {
            it = r.connections.erase(it);
            --closed;
        } else {
            ++it;
        }
    }
    // Least recently seen first, as the capture hands them over: what a listing may still show is
    // the tail, so a pass compares with the last two minutes' lookups, not the last 4,096.
    while (!r.lookups.empty() && now_ns - r.lookups.front().last_ns > memory) r.lookups.pop_front();
}

}  // namespace

void opened(int fd, std::uint16_t local_port, const void* peer_sockaddr) {
    const auto peer = socket_address::endpoint_of(static_cast<const sockaddr*>(peer_sockaddr));
    if (!peer) return;
    const Connection c{fd, local_port, peer->address, peer->port, wall_ns(), std::nullopt};
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    forget_old(r, c.opened_ns);
    r.connections.push_back(c);
}

void closed(int fd) {
    const std::int64_t now = wall_ns();
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    for (auto& c : r.connections) {
        if (c.fd != fd) continue;
        c.fd = -1;
        c.closed_ns = now;
    }
}

bool own_at(std::uint16_t local_port, std::string_view peer_address, std::uint16_t peer_port, std::int64_t at_ns) {
    // Capture times come in whole microseconds, cut down from the moment the segment left.
    constexpr std::int64_t capture_resolution_ns = 1000;
    std::optional<Address> peer;  // read only for a SYN from one of the ports: a SYN flood costs a look
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    for (const auto& c : r.connections) {
        if (c.local_port != local_port || c.peer_port != peer_port) continue;
        if (!peer && !(peer = parse_address(peer_address))) return false;
        if (c.peer != *peer) continue;
        if (at_ns >= c.opened_ns - capture_resolution_ns && (!c.closed_ns || at_ns <= *c.closed_ns)) return true;
    }
    return false;
}

void lookup_seen(bool udp, std::string_view src_address, std::uint16_t src_port, std::string_view dst_address,
                 std::uint16_t dst_port, std::int64_t at_ns) {
    const auto src = parse_address(src_address);
    const auto dst = parse_address(dst_address);
    if (!src || !dst) return;
    const LookupSocket seen{udp, {*src, src_port}, {*dst, dst_port}, at_ns};
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    const auto same = [&](const LookupSocket& l) {
        return l.udp == udp && ((l.a == seen.a && l.b == seen.b) || (l.a == seen.b && l.b == seen.a));
    };
    std::erase_if(r.lookups, same);
    r.lookups.push_back(seen);
    if (r.lookups.size() > max_lookup_sockets) r.lookups.pop_front();
}

std::uint64_t traceroute_started(std::string_view target, std::uint16_t first_port, std::uint16_t ports) {
    const auto address = parse_address(target);
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    const std::uint64_t number = ++r.traceroutes_started;
    if (address) r.traceroutes.push_back(TracerouteRun{number, *address, first_port, ports, std::nullopt});
    if (r.traceroutes.size() > max_traceroute_runs) r.traceroutes.pop_front();
    return number;
}

void traceroute_ended(std::uint64_t run) {
    const std::int64_t now = wall_ns();
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    for (auto& t : r.traceroutes)
        if (t.number == run) t.ended_ns = now;
}

bool own_listed(std::string_view protocol, std::string_view local_addr, std::string_view remote_addr) {
    const bool udp = protocol == "UDP";
    if (!udp && protocol != "TCP") return false;
    const auto local = collectors::connections::parse_socket_addr(local_addr);
    const auto remote = collectors::connections::parse_socket_addr(remote_addr);
    if (!local || !remote) return false;
    const auto peer = parse_address(remote->first);
    if (!peer) return false;
    const std::int64_t now = wall_ns();
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    forget_old(r, now);
    if (!udp) {
        for (const auto& c : r.connections) {
            if (c.local_port == local->second && c.peer_port == remote->second && c.peer == *peer) return true;
        }
    } else {
        const std::int64_t after_end = std::chrono::nanoseconds(probes_listed_after_end).count();
        for (const auto& t : r.traceroutes) {
            if (t.ended_ns && now - *t.ended_ns > after_end) continue;
            if (t.target == *peer && remote->second >= t.first_port && remote->second - t.first_port < t.ports)
                return true;
        }
    }
    const auto mine = parse_address(local->first);
    if (!mine) return false;
    const socket_address::Endpoint near{*mine, local->second}, far{*peer, remote->second};
    const std::int64_t memory = std::chrono::nanoseconds(memory_after_close).count();
    for (const auto& l : r.lookups) {
        if (l.udp != udp || now - l.last_ns > memory) continue;
        if ((l.a == near && l.b == far) || (l.a == far && l.b == near)) return true;
    }
    return false;
}

void forget_all() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.connections.clear();
    r.lookups.clear();
    r.traceroutes.clear();
}

}  // namespace lumacord::own_connections
