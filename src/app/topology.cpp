// The Topology tab's endpoint list, which its selection indexes: the peers of the tab's graph,
// LAN first, in the order drawn.
#include "app.hpp"
#include "ui/topology.hpp"

namespace lumacord {

std::vector<TopologyEndpoint> App::topology_endpoints() const {
    const ui::topology::TopologyPeers peers = ui::topology::topology_peers(*this);
    std::vector<TopologyEndpoint> endpoints;
    endpoints.reserve(peers.size());
    for (const auto* list : {&peers.lan, &peers.internet})
        for (const auto& peer : *list) endpoints.push_back({peer.address, peer.connection_count});
    return endpoints;
}

}  // namespace lumacord
