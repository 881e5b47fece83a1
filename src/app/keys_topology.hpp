// The Topology tab's list click.
#pragma once

#include <cstdint>

namespace lumacord {

class App;

// A left press at (column, row) of the Topology tab: selects the peer the last frame drew under
// the pointer (its two rows, in either list), at its place in the lists now. Presses anywhere
// else, and a peer that has gone since, change nothing.
void select_topology_peer_at(App& app, std::uint16_t column, std::uint16_t row);

}  // namespace lumacord
