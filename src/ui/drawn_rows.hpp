// What a frame drew of the current tab's list, left in the App by the frame draw so that a click
// or Enter acts on the entry the user saw there. The lists are live (packets arrive, sockets open
// and close, rates re-sort the rows): rebuilt when the key or the click comes, they may already
// hold another entry on that row.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/connection_history.hpp"
#include "tui/rect.hpp"

namespace lumacord::ui {

// A list drawn one entry per terminal row, from row `top` on, with room for `rows` rows.
template <class Key>
struct DrawnRows {
    std::uint16_t top = 0;
    std::uint16_t rows = 0;
    std::vector<Key> keys;  // the entry drawn on each row, top first
    std::optional<Key> selected;  // the entry drawn highlighted, which Enter and the tab's keys act on

    // The entry drawn on terminal row `row`; none above or below the drawn entries.
    const Key* at(std::uint16_t row) const {
        if (row < top || std::size_t{static_cast<std::uint16_t>(row - top)} >= keys.size()) return nullptr;
        return &keys[row - top];
    }
    // The same, but a row of the list's room below its last entry gives that entry (the list
    // ended there).
    const Key* at_or_last(std::uint16_t row) const {
        if (keys.empty() || row < top || row - top >= rows) return nullptr;
        return &keys[std::min<std::size_t>(row - top, keys.size() - 1)];
    }
};

// A process row: its name and pid.
using DrawnProcess = std::pair<std::string, std::optional<std::uint32_t>>;

// A Timeline event: its text and the moment it was stamped with. An open connection's event is
// stamped anew at every refresh and a captured record's moment is worked out again each frame, so
// an event is found again by its text, at the nearest moment.
struct DrawnEvent {
    std::string text;
    std::chrono::steady_clock::time_point time;

    bool operator==(const DrawnEvent&) const = default;
};

// A Topology peer: the cells its two lines took and its address, and whether it was drawn chosen.
struct DrawnPeer {
    tui::Rect area;
    std::string address;
    bool selected = false;

    bool operator==(const DrawnPeer&) const = default;
};

// One record per tab with a list; the frame draw fills the current tab's and empties the others.
struct DrawnLists {
    DrawnRows<std::uint64_t> packets;  // packet numbers
    DrawnRows<collectors::connections::ConnectionKey> connections;
    DrawnRows<std::string> interfaces;  // interface names
    DrawnRows<DrawnProcess> processes;
    DrawnRows<DrawnEvent> timeline;
    std::vector<DrawnPeer> topology;
};

}  // namespace lumacord::ui
