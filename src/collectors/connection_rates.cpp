/*
 * Turns the capture's byte counts into receive and send rates for the sockets ss lists. Socket
 * addresses become stream keys, the keys pick counters out of the stream table, FlowRateTracker
 * divides their growth by the time passed, and the rates go back to the connections by list
 * position. A pass has to keep that order on one unchanged list: keys, counters, update, fill.
 */
#include "collectors/connection_rates.hpp"

#include <algorithm>

#include "collectors/command.hpp"
#include "collectors/connections.hpp"
#include "collectors/packets/frame.hpp"

namespace lumacord::collectors::connections {

SocketKeys socket_stream_keys(const std::vector<Connection>& connections) {
    SocketKeys keys;
    keys.reserve(connections.size());
    // Sockets without a key still take a place, so index i here stays index i in the connection
    // list.
    for (const Connection& c : connections) keys.push_back(connection_stream_key(c));
    return keys;
}

StreamCounters stream_byte_counters(packets::StreamTracker& streams, const SocketKeys& sockets) {
    std::vector<packets::StreamKey> wanted;
    wanted.reserve(sockets.size());
    for (const auto& socket : sockets)
        if (socket) wanted.push_back(socket->first);
    const auto readings = streams.read_counters(wanted);
    StreamCounters counters;
    counters.reserve(wanted.size());
    // readings[i] answers wanted[i], so a key may be moved out once its own reading is checked.
    // Sockets that share a key end up as one entry, the later reading winning.
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (readings[i]) counters.insert_or_assign(std::move(wanted[i]), *readings[i]);
    return counters;
}

void FlowRateTracker::update(const StreamCounters& counters, std::chrono::steady_clock::time_point now) {
    // A clock reading that is not later counts as no time passed, which leaves the pass without
    // rates.
    const double elapsed = now > last_update ? std::chrono::duration<double>(now - last_update).count() : 0.0;
    StreamRates next;
    if (elapsed >= 0.01) {
        auto growth = [elapsed](std::uint64_t now_count, std::uint64_t then_count) {
            // The counts are unsigned: subtracting a larger earlier count would wrap to a huge
            // rate. Growth from 1000 to 5000 bytes over 2 s gives 2000 bytes per second.
            return now_count >= then_count ? static_cast<double>(now_count - then_count) / elapsed : 0.0;
        };
        for (const auto& [key, reading] : counters) {
            // Without an earlier reading the whole total would pass for growth within this one
            // interval.
            if (!reading.before) continue;
            next.emplace(key, std::pair{growth(reading.now.first, reading.before->first),
                                        growth(reading.now.second, reading.before->second)});
        }
    }
    // The map is replaced whole, so streams missing from this pass lose their old rates. The time
    // moves on even after a pass too short for rates, because reading the counters has already
    // moved the table's earlier values.
    rates = std::move(next);
    last_update = now;
}

std::optional<std::pair<double, double>> FlowRateTracker::rates_for(const packets::StreamKey& key,
                                                                    bool local_is_second) const {
    auto it = rates.find(key);
    if (it == rates.end()) return std::nullopt;
    const auto [first_to_second, second_to_first] = it->second;
    // With 300 first to second and 50 back, a local second end receives 300 and sends 50; a local
    // first end gets (50, 300).
    if (local_is_second) return std::pair{first_to_second, second_to_first};
    return std::pair{second_to_first, first_to_second};
}

std::optional<std::pair<packets::StreamKey, bool>> connection_stream_key(const Connection& connection) {
    std::string protocol = connection.protocol;
    for (char& c : protocol)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    bool udp = false;
    if (protocol.starts_with("TCP"))
        udp = false;
    else if (protocol.starts_with("UDP"))
        udp = true;
    else
        return std::nullopt;

    auto local = parse_socket_addr(connection.local_addr);
    auto remote = parse_socket_addr(connection.remote_addr);
    if (!local || !remote) return std::nullopt;
    // ss prints fd77::2 and fe80::1%lab0 where the capture writes fd77:0:0:0:0:0:0:2 and
    // fe80:0:0:0:0:0:0:1: both sides meet in the capture's form.
    const std::string local_addr = packets::canonical_address(local->first);
    const std::string remote_addr = packets::canonical_address(remote->first);
    packets::StreamKey key(udp, local_addr, local->second, remote_addr, remote->second);
    // The key may hold the two ends in swapped order, so the local end is looked for in it, in the
    // same canonical text the key was built from.
    const bool local_is_second = local_addr != key.a_addr || local->second != key.a_port;
    return std::pair{std::move(key), local_is_second};
}

std::optional<std::pair<std::string, std::uint16_t>> parse_socket_addr(std::string_view text) {
    if (text == "*:*") return std::nullopt;
    std::string_view address, port;
    // Declared out here because address may view into it until the return copies the text.
    std::string scoped;
    if (text.starts_with('[')) {
        const std::string_view rest = text.substr(1);
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        address = rest.substr(0, close);
        std::string_view after = rest.substr(close + 1);
        if (after.starts_with('%')) {
            // iproute2 6 prints a link-local address's zone after the bracket: [fe80::1]%lab0:546.
            const auto colon = after.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            // The zone moves inside the address: [fe80::1]%lab0:546 gives fe80::1%lab0 and port
            // 546.
            scoped = std::string(address) + std::string(after.substr(0, colon));
            address = scoped;
            after = after.substr(colon);
        }
        if (!after.starts_with(':')) return std::nullopt;
        port = after.substr(1);
    } else {
        const auto colon = text.rfind(':');
        // Refuses a missing host (":443") and a bare wildcard ("*:5353"), neither of which names
        // one local or remote address.
        if (colon == std::string_view::npos || colon == 0 || (colon == 1 && text.starts_with('*'))) return std::nullopt;
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto number = command::parse_unsigned_decimal(port, 65535);
    if (!number) return std::nullopt;
    return std::pair{std::string(strip_ipv4_mapped(address)), static_cast<std::uint16_t>(*number)};
}

std::string_view strip_ipv4_mapped(std::string_view address) {
    constexpr std::string_view prefix = "::ffff:";
    if (!address.starts_with(prefix)) return address;
    const std::string_view rest = address.substr(prefix.size());
    // A hexadecimal tail such as ::ffff:c0a8:109 fails this test and stays whole. The result views
    // the caller's text, which must outlive it.
    const bool dotted = std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    return dotted ? rest : address;
}

void fill_connection_rates(std::vector<Connection>& connections, const SocketKeys& sockets,
                           const FlowRateTracker& tracker) {
    for (std::size_t i = 0; i < connections.size() && i < sockets.size(); ++i) {
        if (!sockets[i]) continue;
        // A socket without a rate keeps its rx_rate and tx_rate as they were.
        if (auto r = tracker.rates_for(sockets[i]->first, sockets[i]->second)) {
            connections[i].rx_rate = r->first;
            connections[i].tx_rate = r->second;
        }
    }
}

}  // namespace lumacord::collectors::connections
