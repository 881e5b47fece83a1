// The clock-driven step: status texts age, collector passes start on their schedule, interface
// changes are logged, the rate histories grow, new packets and interface rates reach the alert
// engine, and the flight recorder is fed.
#include <algorithm>
#include <cmath>
#include <set>

#include "app.hpp"
#include "collectors/packets/frame.hpp"
#include "format.hpp"
#include "ui/connections.hpp"

namespace lumacord {

namespace {

using collectors::connections::Connection;

constexpr std::uint32_t INTERFACE_EVERY = 10;
constexpr std::uint32_t CONNECTIONS_EVERY = 2;
constexpr std::uint32_t HEALTH_EVERY = 5;

// Counts one tick on a step counter; true (and back to 0) when the step is due.
bool due(std::uint32_t& counter, std::uint32_t every) {
    if (++counter < every) return false;
    counter = 0;
    return true;
}

// One tick of a status text's life: gone after five.
void age(std::optional<std::string>& message, std::uint32_t& ticks) {
    if (!message) return;
    if (++ticks >= STATUS_TICKS) {
        message.reset();
        ticks = 0;
    }
}

std::string ipv4_or(const InterfaceInfo& info, std::string_view none) {
    return info.ipv4 ? *info.ipv4 : std::string(none);
}

const InterfaceInfo* find_by_name(const std::vector<InterfaceInfo>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const InterfaceInfo& i) { return i.name == name; });
    return it == list.end() ? nullptr : &*it;
}

// The host's addresses as packet records write them (IPv6 uncompressed, where `ip addr`
// compresses), loopback included.
std::unordered_set<std::string> record_addresses(const std::vector<InterfaceInfo>& interfaces) {
    std::unordered_set<std::string> local;
    for (const auto& info : interfaces) {
        if (info.ipv4) local.insert(collectors::packets::canonical_address(*info.ipv4));
        if (info.ipv6) local.insert(collectors::packets::canonical_address(*info.ipv6));
    }
    local.insert("127.0.0.1");
    local.insert(collectors::packets::canonical_address("::1"));
    return local;
}

}  // namespace

template <class Key>
void append_rx_round(std::map<Key, std::deque<std::uint64_t>>& history, const std::map<Key, double>& sums,
                     std::size_t length) {
    std::erase_if(history, [&](const auto& entry) { return !sums.contains(entry.first); });
    for (const auto& [key, sum] : sums) {
        auto& samples = history[key];
        samples.push_back(clamp_to_u64(sum));
        while (samples.size() > length) samples.pop_front();
    }
}

template void append_rx_round(std::map<RemoteKey, std::deque<std::uint64_t>>&, const std::map<RemoteKey, double>&,
                              std::size_t);
template void append_rx_round(std::map<ProcessKey, std::deque<std::uint64_t>>&, const std::map<ProcessKey, double>&,
                              std::size_t);

std::map<RemoteKey, double> remote_rx_sums(const std::vector<Connection>& connections) {
    std::map<RemoteKey, double> sums;
    for (const Connection& c : connections) {
        if (c.state == "LISTEN" || c.state == "CLOSED" || c.remote_addr.empty()) continue;
        sums[{c.process_name.value_or("—"), ui::connections::host_part(c.remote_addr)}] += c.rx_rate.value_or(0.0);
    }
    return sums;
}

std::map<ProcessKey, double> process_rx_sums(const std::vector<Connection>& connections) {
    std::map<ProcessKey, double> sums;
    for (const Connection& c : connections) {
        if (c.state != "ESTABLISHED") continue;
        sums[{collectors::process_bandwidth::process_key_name(c), c.pid}] += c.rx_rate.value_or(0.0);
    }
    return sums;
}

std::vector<InterfaceEvent> interface_changes(const std::vector<InterfaceInfo>& previous,
                                              const std::vector<InterfaceInfo>& current,
                                              std::chrono::steady_clock::time_point now) {
    std::vector<InterfaceEvent> events;
    auto add = [&](const std::string& iface, std::string detail, InterfaceEventKind kind) {
        events.push_back(InterfaceEvent{iface, std::move(detail), now, kind});
    };
    for (const auto& info : current) {
        const InterfaceInfo* before = find_by_name(previous, info.name);
        if (before == nullptr) {
            add(info.name, ipv4_or(info, "—"), InterfaceEventKind::Added);
            continue;
        }
        if (before->is_up != info.is_up)
            add(info.name, ipv4_or(info, ""), info.is_up ? InterfaceEventKind::Up : InterfaceEventKind::Down);
        if (before->ipv4 != info.ipv4)
            add(info.name, ipv4_or(*before, "—") + " → " + ipv4_or(info, "—"), InterfaceEventKind::IpChanged);
    }
    for (const auto& info : previous)
        if (find_by_name(current, info.name) == nullptr) add(info.name, "", InterfaceEventKind::Removed);
    return events;
}

void App::tick() {
    age(status_message, status_ticks);
    age(settings_message, settings_ticks);
    // The collectors' own threads keep running; only what the tick starts or feeds stops.
    if (paused) return;

    passes.traffic();
    // A reading started on an earlier tick (or by `r`) lands here; a new one starts every tenth.
    update_interfaces();
    if (due(interface_ticks, INTERFACE_EVERY)) start_interface_reads();
    if (due(connection_ticks, CONNECTIONS_EVERY)) {
        passes.connections();
        update_connection_histories();
    }
    analyze_new_packets();
    check_bandwidth();
    intel.cleanup();
    record_flight_snapshot();
    if (recorder.state == collectors::incident::RecorderState::Armed) {
        const auto& recent = intel.recent_alerts();
        auto critical = std::find_if(recent.begin(), recent.end(), [](const auto& alert) {
            return alert.severity == collectors::network_intel::AlertSeverity::Critical;
        });
        // The recorder was fed each packet as it was captured, so the freeze's last step holds the
        // packets that raised the alert even when the store has not got them yet.
        if (critical != recent.end())
            freeze_flight_recorder("critical " + lowercase(collectors::network_intel::category_name(critical->category)) +
                                   " alert");
    }
    if (due(health_ticks, HEALTH_EVERY)) {
        passes.health(network.gateway, first_dns_server(network));
        passes.process_cpu();
    }
    if (insights) insights->submit(insight_snapshot());
}

void App::update_interfaces() {
    if (auto reading = passes.take_interfaces()) {
        // A failed reading (no sysfs, a hung `ip`) keeps the list the last one gave.
        if (auto& read = *reading) {
            if (!previous_interfaces.empty()) {
                for (auto& event : interface_changes(previous_interfaces, *read, std::chrono::steady_clock::now()))
                    interface_events.push_back(std::move(event));
                while (interface_events.size() > INTERFACE_EVENT_LIMIT) interface_events.pop_front();
            }
            previous_interfaces = *read;
            interfaces = std::move(*read);
            packets.set_local_addresses(record_addresses(interfaces));
        }
        // Unless the user has started it or picked an interface meanwhile.
        if (capture_waiting && !packets.capturing()) {
            capture_interface = choose_capture_interface(config.capture_interface, interfaces);
            passes.capture();
        }
        capture_waiting = false;
    }
    if (auto reading = passes.take_network()) {
        network.apply(std::move(*reading));
        packets.set_resolvers(network.dns_servers);
    }
}

void App::update_connection_histories() {
    // The list of the last finished pass, held for the whole step so every history sees one list.
    connections.with_connections([&](const std::vector<Connection>& list) {
        connection_tracker.update(list);
        process_bandwidth.update(list, traffic.interfaces());
        append_rx_round(remote_rx_history, remote_rx_sums(list), REMOTE_HISTORY_LENGTH);
        append_rx_round(process_rx_history, process_rx_sums(list), PROCESS_HISTORY_LENGTH);
    });
}

void App::analyze_new_packets() {
    auto drained = packets.drain_events();
    last_analyzed_packet = std::max(last_analyzed_packet, drained.last_number);
    const auto wall_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    intel.observe_queued(drained.events, wall_now.count());
}

void App::check_bandwidth() {
    for (const auto& stats : traffic.interfaces()) {
        intel.check_bandwidth(collectors::network_intel::InterfaceRate{
            stats.name, clamp_to_u64(std::trunc(stats.rx_rate)), clamp_to_u64(std::trunc(stats.tx_rate))});
    }
}

}  // namespace lumacord
