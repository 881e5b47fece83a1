// The flight recorder: while armed it keeps a rolling record of the last minutes of packets,
// alerts and collector snapshots, which can be frozen and written out as an incident bundle.
//
// Placeholder until the recorder itself is built: it holds the state that the header bar and the
// recorder keys work with, records nothing and writes no bundle.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/connections.hpp"
#include "collectors/health.hpp"
#include "collectors/network_intel.hpp"
#include "collectors/packets.hpp"
#include "collectors/process_bandwidth.hpp"
#include "collectors/traffic.hpp"
#include "result.hpp"

namespace lumacord::collectors::incident {

enum class RecorderState : std::uint8_t { Off = 0, Armed = 1, Frozen = 2 };

using UtcTime = std::chrono::system_clock::time_point;

class FlightRecorder {
public:
    // Empties what was recorded; `state` and `armed_at` are the caller's.
    void reset() {
        freeze_reason.reset();
        frozen_at.reset();
        last_packet_number = 0;
        alerts_seen = 0;
    }

    // Only an armed recorder freezes.
    Result<void> freeze(std::string_view reason) {
        if (state != RecorderState::Armed) return fail("Flight recorder is not armed");
        state = RecorderState::Frozen;
        frozen_at = std::chrono::system_clock::now();
        freeze_reason = std::string(reason);
        return {};
    }

    void record(const packets::PacketStore&, const std::vector<connections::Connection>&,
                const health::HealthStatus&, const std::vector<traffic::InterfaceStats>&,
                const std::vector<process_bandwidth::ProcessBandwidth>&, const network_intel::DnsStats&,
                const std::deque<network_intel::Alert>&) {}

    // The path of the bundle directory written under `directory`.
    Result<std::string> export_bundle(const std::string&) const {
        if (state == RecorderState::Off) return fail("Flight recorder is off");
        return fail("incident bundles cannot be written yet");
    }

    std::optional<std::string> freeze_reason;
    std::chrono::nanoseconds window = std::chrono::seconds(300);
    std::uint64_t last_packet_number = 0;
    std::uint64_t alerts_seen = 0;
    std::optional<UtcTime> armed_at;
    std::optional<UtcTime> frozen_at;
    RecorderState state = RecorderState::Off;
};

}  // namespace lumacord::collectors::incident
