// Packet-store fixtures for the Packets tab's screen and key tests: records go into an App's
// collector the way the capture thread puts them there, without a capture.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "collectors/packets/capture.hpp"
#include "tui/tui.hpp"
#include "ui/screens.hpp"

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

// Records numbered first..last, odd ones TCP and even ones UDP, with the info "p<number>".
inline void add_numbered(App& app, std::uint64_t first, std::uint64_t last) {
    std::vector<pk::PacketRecord> records;
    for (std::uint64_t n = first; n <= last; ++n)
        records.push_back(record(n, n % 2 ? "TCP" : "UDP", fmt::format("p{}", n)));
    add_records(app, std::move(records));
}

// The Packets tab current, follow mode off, the last frame drawn at `frame`.
inline void prepare_packets_tab(App& app, tui::Rect frame) {
    app.current_tab = Tab::Packets;
    app.packet_follow = false;
    app.frame_area = frame;
}

inline tui::Buffer draw_packets_tab(const App& app, tui::Rect area) {
    tui::Buffer buf(area);
    tui::Frame frame(buf);
    ui::packets::render_packets_tab(frame, app, area);
    return buf;
}

// The packet number drawn in the "#" column (from cell 4, as wide as its numbers on a narrow
// terminal) of list row y; 0 for none.
inline std::uint64_t drawn_number(const tui::Buffer& buf, std::uint16_t y) {
    std::string text;
    for (std::uint16_t x = 4; x < buf.area().right() && buf.cell(x, y).symbol() != " "; ++x) text += buf.cell(x, y).symbol();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoull(text);
}

}  // namespace lumacord::testing
