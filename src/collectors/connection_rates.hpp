// Connection byte rates from the packet capture's stream table: each refresh pass reads the two
// byte counters of the listed sockets' streams, and their growth since the previous pass gives
// bytes per second. A socket finds its stream through a StreamKey built from the addresses ss
// prints, brought into the capture's address form first, so IPv6 (compressed, scoped) and
// IPv4-mapped peers match too. The table holds every conversation since the last clear, so the
// pass looks up the listed ones and never walks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collectors/packets/streams.hpp"

namespace lumacord::collectors::connections {

struct Connection;

// Per stream: its counters (bytes from the key's first endpoint to its second, bytes back) now and
// at the previous pass.
using StreamCounters = std::unordered_map<packets::StreamKey, packets::CounterReading, packets::StreamKeyHash>;
// Per stream: bytes per second (first to second, second to first).
using StreamRates = std::unordered_map<packets::StreamKey, std::pair<double, double>, packets::StreamKeyHash>;

// Per listed socket, in list order: its stream key and whether its local end is the key's second
// endpoint; none for a socket without a peer.
using SocketKeys = std::vector<std::optional<std::pair<packets::StreamKey, bool>>>;
SocketKeys socket_stream_keys(const std::vector<Connection>& connections);

// The counters of the streams of these sockets: one lookup each. Call once per pass, with the
// table's lock held: the table keeps each stream's counters as this reading finds them.
StreamCounters stream_byte_counters(packets::StreamTracker& streams, const SocketKeys& sockets);

struct FlowRateTracker {
    StreamRates rates;  // computed at the last update
    std::chrono::steady_clock::time_point last_update;

    explicit FlowRateTracker(std::chrono::steady_clock::time_point now) : last_update(now) {}

    // Rates for the streams present both now and at the previous pass; passes less than 10 ms
    // apart leave no rates at all. A counter that went down gives 0, never a negative rate.
    void update(const StreamCounters& counters, std::chrono::steady_clock::time_point now);
    // (receive, send) for a socket whose local end is the key's second endpoint when
    // `local_is_second`, else its first.
    std::optional<std::pair<double, double>> rates_for(const packets::StreamKey& key, bool local_is_second) const;
};

// The stream key of a TCP or UDP socket and whether its local end is the key's second endpoint;
// none without a peer address and port (LISTEN, unconnected UDP) or for other protocols.
std::optional<std::pair<packets::StreamKey, bool>> connection_stream_key(const Connection& connection);

// Address text and port of an ss socket address: 10.0.0.5:443, [::1]:631; none for "*:*", a
// wildcard host or a port that is not a number up to 65535.
std::optional<std::pair<std::string, std::uint16_t>> parse_socket_addr(std::string_view text);

// "::ffff:192.168.1.9" gives "192.168.1.9"; any other text comes back as it is.
std::string_view strip_ipv4_mapped(std::string_view address);

// Sets rx_rate and tx_rate of every connection whose stream has a rate; `sockets` are the list's keys.
void fill_connection_rates(std::vector<Connection>& connections, const SocketKeys& sockets,
                           const FlowRateTracker& tracker);

}  // namespace lumacord::collectors::connections
