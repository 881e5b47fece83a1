// Latency colour, active-interface rules and summed histories shared by the screens.
#include "ui/common.hpp"

#include <algorithm>
#include <limits>

namespace lumacord::ui::common {

Color latency_color(const Theme& theme, double rtt_ms) {
    if (rtt_ms < 50.0) return theme.good;
    if (rtt_ms < 200.0) return theme.warning;
    return theme.error;
}

std::vector<const InterfaceStats*> active_interfaces(const std::vector<InterfaceStats>& stats,
                                                     std::span<const InterfaceInfo> infos) {
    std::vector<const InterfaceStats*> active;
    for (const InterfaceStats& s : stats) {
        if (s.name == "lo" || s.name == "lo0") continue;
        auto info = std::find_if(infos.begin(), infos.end(), [&](const InterfaceInfo& i) { return i.name == s.name; });
        if (info != infos.end() && info->is_up) active.push_back(&s);
    }
    // Saturating, so a counter near its limit cannot wrap round to the bottom of the list.
    auto total = [](const InterfaceStats* s) {
        constexpr auto most = std::numeric_limits<std::uint64_t>::max();
        return s->rx_bytes > most - s->tx_bytes ? most : s->rx_bytes + s->tx_bytes;
    };
    std::stable_sort(active.begin(), active.end(),
                     [&](const InterfaceStats* a, const InterfaceStats* b) { return total(a) > total(b); });
    return active;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::vector<std::uint64_t> sum_histories(std::span<const InterfaceStats* const> interfaces,
                                         std::deque<std::uint64_t> InterfaceStats::*history) {
    std::vector<std::uint64_t> sum;
    for (const InterfaceStats* s : interfaces) {
        const auto& samples = s->*history;
        if (samples.size() > sum.size()) sum.resize(samples.size(), 0);
        for (std::size_t i = 0; i < samples.size(); ++i) sum[i] = saturating_add(sum[i], samples[i]);
    }
    return sum;
}

}  // namespace

std::vector<std::uint64_t> sum_interface_rx_history(std::span<const InterfaceStats* const> interfaces) {
    return sum_histories(interfaces, &InterfaceStats::rx_history);
}

std::vector<std::uint64_t> sum_interface_tx_history(std::span<const InterfaceStats* const> interfaces) {
    return sum_histories(interfaces, &InterfaceStats::tx_history);
}

}  // namespace lumacord::ui::common
