// The Topology tab's endpoint list, which its selection indexes.
//
// Placeholder until the topology graph is built: no endpoints yet.
#include "app.hpp"

namespace lumacord {

std::vector<TopologyEndpoint> App::topology_endpoints() const { return {}; }

}  // namespace lumacord
