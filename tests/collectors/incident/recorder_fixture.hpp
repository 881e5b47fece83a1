// A flight recorder on clocks the test moves, and small hand-made inputs for it.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/incident.hpp"
#include "../../scoped_env.hpp"

namespace lumacord::testing {

namespace incident = collectors::incident;
namespace packets = collectors::packets;

// 2026-12-16 19:40:31 UTC.
inline const incident::UtcTime kIncidentTime = incident::UtcTime(std::chrono::seconds(1797450031));

struct FakeClocks {
    incident::UtcTime utc = kIncidentTime;
    incident::Instant monotonic = incident::Instant(std::chrono::hours(1000));
    // Added to `utc` after every reading, so a second reading in one step would show.
    std::chrono::nanoseconds utc_step{0};

    incident::RecorderClock clock() {
        return incident::RecorderClock{[this] {
                                           const auto now = utc;
                                           utc += utc_step;
                                           return now;
                                       },
                                       [this] { return monotonic; }};
    }
};

// The time zone for one test; tzset so the C library sees the change at once.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz) {
        env_.set("TZ", tz);
        ::tzset();
    }
private:
    struct Reset {
        ~Reset() { ::tzset(); }
    };
    Reset reset_;  // declared before env_, so it runs after env_ has put TZ back
    ScopedEnv env_;
};

inline std::shared_ptr<const packets::PacketRecord> packet(std::uint64_t number, std::string protocol = "TCP",
                                                           packets::ExpertLevel expert = packets::ExpertLevel::Chat) {
    auto p = std::make_shared<packets::PacketRecord>();
    p->number = number;
    p->protocol = std::move(protocol);
    p->expert = expert;
    p->timestamp_ns = 1'797'450'031'000'000'000 + static_cast<std::int64_t>(number) * 1000;
    p->raw.assign(60, static_cast<std::uint8_t>(number));
    p->length = 60;
    return p;
}

// A record of a frame of `frame_bytes`, as offloaded segments or an ordinary full-size frame make.
inline std::shared_ptr<const packets::PacketRecord> sized_packet(std::uint64_t number, std::size_t frame_bytes) {
    auto p = std::make_shared<packets::PacketRecord>(*packet(number));
    p->raw.assign(frame_bytes, static_cast<std::uint8_t>(number));
    p->length = static_cast<std::uint32_t>(frame_bytes);
    p->info = "10.0.0.2:443 → 10.0.0.5:51000 [ACK] Seq=1 Win=512 Ack=1 Payload=" + std::to_string(frame_bytes);
    return p;
}

// Records numbered first .. first + count - 1.
inline packets::PacketStore packet_store(std::uint64_t first, std::size_t count) {
    packets::PacketStore store;
    store.reserve(count);
    for (std::size_t i = 0; i < count; ++i) store.push_back(packet(first + i));
    return store;
}

inline collectors::connections::Connection connection(std::string remote, std::optional<std::string> name = "curl",
                                                      std::optional<std::uint32_t> pid = 4242,
                                                      std::string state = "ESTABLISHED") {
    collectors::connections::Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.0.0.5:51000";
    c.remote_addr = std::move(remote);
    c.state = std::move(state);
    c.pid = pid;
    c.process_name = std::move(name);
    return c;
}

// What one record call is given.
struct RecordInputs {
    packets::PacketStore packets;    // what the feed holds
    std::uint64_t capture_drops = 0;  // the capture's count of packets the kernel dropped, ever growing
    std::uint64_t over_budget = 0;    // packets the feed let go of over its byte budget
    std::vector<collectors::connections::Connection> connections;
    collectors::health::HealthStatus health;
    std::vector<collectors::traffic::InterfaceStats> interfaces;
    std::vector<collectors::process_bandwidth::ProcessBandwidth> processes;
    collectors::network_intel::DnsStats dns;
    collectors::network_intel::AlertLog alerts;

    void record_into(incident::FlightRecorder& recorder) const {
        packets::FedPackets fed{packets, {}, over_budget};
        recorder.record(fed, connections, health, interfaces, processes, dns, alerts.alert_history(),
                        alerts.alerts_raised(), capture_drops);
    }
    void raise(std::string message, collectors::network_intel::AlertSeverity severity =
                                        collectors::network_intel::AlertSeverity::Warning) {
        alerts.push({severity, collectors::network_intel::AlertCategory::PortScan, std::move(message), "detail"},
                    collectors::network_intel::Instant{});
    }
};

}  // namespace lumacord::testing
