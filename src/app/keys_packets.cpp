// The Packets tab's own keys (capture control, follow mode, clearing, bookmarks, selecting the
// list's top row, the stream view, the pcap export) and the list click. `/`, Esc and the scrolling
// keys are the central key handler's.
#include "app/keys_packets.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app.hpp"
#include "collectors/packets/filter.hpp"
#include "collectors/packets/pcap.hpp"
#include "format.hpp"
#include "ui/packets.hpp"

namespace lumacord {

namespace {

using tui::Key;
using tui::KeyEvent;
namespace pkt = collectors::packets;

}  // namespace

std::vector<std::string> up_interface_names(const std::vector<collectors::traffic::InterfaceInfo>& interfaces) {
    std::vector<std::string> names;
    for (const auto& info : interfaces)
        if (info.is_up) names.push_back(info.name);
    return names;
}

std::optional<std::string> interface_after(const std::vector<collectors::traffic::InterfaceInfo>& interfaces,
                                                  const std::string& current) {
    const std::vector<std::string> names = up_interface_names(interfaces);
    if (names.empty()) return std::nullopt;
    const auto at = std::find(names.begin(), names.end(), current);
    if (at == names.end() || std::next(at) == names.end()) return names.front();
    return *std::next(at);
}

std::optional<std::pair<std::size_t, const pkt::PacketRecord*>> next_bookmark(
    const pkt::PacketStoreView& store, std::uint64_t cursor, const std::set<std::uint64_t>& bookmarks) {
    for (std::size_t i = 0; i < store.size(); ++i)
        if (store[i].number > cursor && bookmarks.contains(store[i].number)) return std::pair{i, &store[i]};
    return std::nullopt;
}

std::optional<std::pair<std::size_t, const pkt::PacketRecord*>> prev_bookmark(
    const pkt::PacketStoreView& store, std::uint64_t cursor, const std::set<std::uint64_t>& bookmarks) {
    for (std::size_t i = store.size(); i-- > 0;)
        if (store[i].number < cursor && bookmarks.contains(store[i].number)) return std::pair{i, &store[i]};
    return std::nullopt;
}

void App::next_capture_interface() {
    capture_waiting = false;
    if (auto next = interface_after(interfaces, capture_interface)) capture_interface = std::move(*next);
}

void select_packet_at(App& app, std::uint16_t row) {
    // The packet drawn on that row, not the one on it now: packets arrive between frames.
    const std::uint64_t* number = app.drawn.packets.at(row);
    if (!number) return;
    const auto store = app.packets.packets();
    const auto listed = ui::packets::listed_packets(store, ui::packets::effective_display_filter(app));
    const auto at = std::find_if(listed.begin(), listed.end(),
                                 [n = *number](const pkt::PacketRecord* r) { return r->number == n; });
    // A full store may have let the packet go since: there is nothing left to show of it.
    if (at == listed.end()) return;
    app.packet_follow = false;
    // Its position in the list now, so the next frame starts the list at the clicked packet.
    app.packet_scroll = static_cast<std::size_t>(at - listed.begin());
    app.selected_packet = *number;
}

void App::handle_packets_key(const KeyEvent& key) {
    // The first record with the selected number, under a read lock held by the caller's view.
    auto selected_record = [this](const pkt::PacketStoreView& store) -> const pkt::PacketRecord* {
        if (!selected_packet) return nullptr;
        for (const auto& record : store)
            if (record->number == *selected_packet) return record.get();
        return nullptr;
    };

    if (stream_view_open) {
        if (is_char(key, U'h')) stream_hex = !stream_hex;
        else if (is_char(key, U'a')) stream_direction = StreamDirection::Both;
        else if (key.code.key == Key::Right) stream_direction = StreamDirection::AtoB;
        else if (key.code.key == Key::Left) stream_direction = StreamDirection::BtoA;
    }

    if (key.code.key == Key::Enter) {
        // The packet at the top of the list as the last frame drew it.
        if (!drawn.packets.keys.empty()) selected_packet = drawn.packets.keys.front();
        return;
    }
    if (key.code.key != Key::Char) return;

    switch (key.code.ch) {
        case U'c':
            if (packets.capturing()) packets.stop_capture();
            else passes.capture();
            return;
        case U'i':
            if (packets.capturing()) return;
            next_capture_interface();
            return;
        case U'x':
            packets.clear();
            packet_scroll = 0;
            selected_packet.reset();
            bookmarks.clear();
            // Stream ids start again at 0: an open Stream View must not go on to show whichever
            // new conversation gets its old id.
            selected_stream.reset();
            return;
        case U'f': packet_follow = !packet_follow; return;
        case U'w': {
            const auto store = packets.packets();
            std::vector<std::shared_ptr<const pkt::PacketRecord>> chosen;
            const auto filter = display_filter ? pkt::parse_display_filter(*display_filter) : std::nullopt;
            if (filter) {
                for (const auto& record : store)
                    if (filter->matches(*record)) chosen.push_back(record);
            }
            const std::string stem = fmt::format("{}/lumacord_capture_{}", export_dir(), file_timestamp());
            using Records = std::span<const std::shared_ptr<const pkt::PacketRecord>>;
            const auto written = pkt::export_pcap_numbered(filter ? Records(chosen) : Records(store.records()), stem);
            set_status(written ? fmt::format("Saved {} packets to {}", written->count, written->path)
                               : fmt::format("Export failed: {}", written.error()));
            return;
        }
        default: break;
    }

    if (stream_view_open) return;
    switch (key.code.ch) {
        case U'm':
            if (selected_packet && !bookmarks.erase(*selected_packet)) bookmarks.insert(*selected_packet);
            return;
        case U'n':
        case U'N': {
            const auto store = packets.packets();
            const auto found =
                key.code.ch == U'n'
                    ? next_bookmark(store, selected_packet.value_or(0), bookmarks)
                    : prev_bookmark(store, selected_packet.value_or(std::numeric_limits<std::uint64_t>::max()), bookmarks);
            if (!found) return;
            selected_packet = found->second->number;
            packet_scroll = found->first;
            packet_follow = false;
            return;
        }
        case U's': {
            const auto store = packets.packets();
            const auto* record = selected_record(store);
            if (!record || !record->stream) return;
            stream_view_open = true;
            selected_stream = record->stream;
            packets.keep_stream_payload(selected_stream);
            stream_scroll = 0;
            stream_direction = StreamDirection::Both;
            stream_hex = false;
            return;
        }
        case U'W': {
            const auto store = packets.packets();
            if (const auto* record = selected_record(store)) {
                whois.request(record->src);
                whois.request(record->dst);
            }
            return;
        }
        default: return;
    }
}

}  // namespace lumacord
