// The searches behind the Packets tab's keys (bookmarks in the packet store, the next capture
// interface) and the list click.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collectors/packets.hpp"
#include "collectors/traffic.hpp"

namespace lumacord {

class App;

// The names of the interfaces that are up, in list order.
std::vector<std::string> up_interface_names(const std::vector<collectors::traffic::InterfaceInfo>& interfaces);

// The interface after `current` among those that are up, wrapping to the first; the first when
// `current` is not among them; none when no interface is up.
std::optional<std::string> interface_after(const std::vector<collectors::traffic::InterfaceInfo>& interfaces,
                                                  const std::string& current);

// The first record in store order whose number is above `cursor` and bookmarked, with its index.
std::optional<std::pair<std::size_t, const collectors::packets::PacketRecord*>> next_bookmark(
    const collectors::packets::PacketStoreView& store, std::uint64_t cursor, const std::set<std::uint64_t>& bookmarks);
// The last record in store order whose number is below `cursor` and bookmarked, with its index.
std::optional<std::pair<std::size_t, const collectors::packets::PacketRecord*>> prev_bookmark(
    const collectors::packets::PacketStoreView& store, std::uint64_t cursor, const std::set<std::uint64_t>& bookmarks);

// A left press on terminal row `row` of the Packets list: selects the packet the last frame drew
// there, makes it the list's start and ends follow mode. Rows without a packet, and a packet the
// store has let go since, do nothing.
void select_packet_at(App& app, std::uint16_t row);

}  // namespace lumacord
