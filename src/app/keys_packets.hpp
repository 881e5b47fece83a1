// The searches behind the Packets tab's keys: bookmarks in the packet store and the next capture
// interface. Pure functions of their inputs, so the keys' rules are tested without a capture.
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

// The names of the interfaces that are up, in list order.
std::vector<std::string> up_interface_names(const std::vector<collectors::traffic::InterfaceInfo>& interfaces);

// The interface after `current` among those that are up, wrapping to the first; the first when
// `current` is not among them; none when no interface is up.
std::optional<std::string> next_capture_interface(const std::vector<collectors::traffic::InterfaceInfo>& interfaces,
                                                  const std::string& current);

// The first record in store order whose number is above `cursor` and bookmarked, with its index.
std::optional<std::pair<std::size_t, const collectors::packets::PacketRecord*>> next_bookmark(
    const collectors::packets::PacketStoreView& store, std::uint64_t cursor, const std::set<std::uint64_t>& bookmarks);
// The last record in store order whose number is below `cursor` and bookmarked, with its index.
std::optional<std::pair<std::size_t, const collectors::packets::PacketRecord*>> prev_bookmark(
    const collectors::packets::PacketStoreView& store, std::uint64_t cursor, const std::set<std::uint64_t>& bookmarks);

}  // namespace lumacord
