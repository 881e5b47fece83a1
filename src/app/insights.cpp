// The snapshot the insights engine is handed, built the same way by the tick and the `a` key.
#include "app.hpp"
#include "format.hpp"

namespace lumacord {

collectors::insights::InsightSnapshot App::insight_snapshot() const {
    // Copies first, so the store's read lock is never held while another lock is taken.
    auto connection_list = connections.with_connections([](const auto& list) { return list; });
    const collectors::health::HealthStatus health_copy = health.status();
    double rx = 0;
    double tx = 0;
    for (const auto& stats : traffic.interfaces()) {
        rx += stats.rx_rate;
        tx += stats.tx_rate;
    }
    const auto store = packets.packets();
    return collectors::insights::build_insight_snapshot(store.records(), connection_list, health_copy,
                                                        format_rate(rx), format_rate(tx));
}

}  // namespace lumacord
