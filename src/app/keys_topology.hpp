// The Topology tab's list click.
#pragma once

#include <cstdint>

namespace lumacord {

class App;

// A left press at (column, row) of the Topology tab as last drawn: selects the peer whose two rows
// are under the pointer, in either list. Presses anywhere else change nothing.
void select_topology_peer_at(App& app, std::uint16_t column, std::uint16_t row);

}  // namespace lumacord
