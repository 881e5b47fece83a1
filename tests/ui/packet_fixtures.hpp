// Packet-store fixtures for the Packets tab's screen and key tests: records go into an App's
// collector the way the capture thread puts them there, without a capture.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "collectors/packets/capture.hpp"

namespace lumacord::testing {

namespace pk = collectors::packets;

// Appends hand-made records as one batch.
inline void add_records(App& app, std::vector<pk::PacketRecord> records) {
    std::vector<std::shared_ptr<const pk::PacketRecord>> batch;
    for (auto& r : records) batch.push_back(std::make_shared<const pk::PacketRecord>(std::move(r)));
    pk::flush_batch(*app.packets.shared().packets, batch);
}

// Dissects and tracks a frame as the capture thread does, and stores it; null when skipped.
inline std::shared_ptr<const pk::PacketRecord> add_frame(App& app, std::span<const std::uint8_t> frame) {
    auto record = pk::capture_frame(frame, app.packets.shared(), app.packets.dns());
    if (record) {
        std::vector<std::shared_ptr<const pk::PacketRecord>> batch{record};
        pk::flush_batch(*app.packets.shared().packets, batch);
    }
    return record;
}

// A record with the fields the list shows.
inline pk::PacketRecord record(std::uint64_t number, std::string protocol, std::string info = "") {
    pk::PacketRecord r;
    r.number = number;
    r.time = "12:00:00.000";
    r.src = "10.0.0.2";
    r.dst = "10.0.0.1";
    r.protocol = std::move(protocol);
    r.info = std::move(info);
    r.length = 60;
    return r;
}

}  // namespace lumacord::testing
