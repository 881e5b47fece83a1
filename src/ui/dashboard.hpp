// The Dashboard tab: four metric cards (gateway RTT, DNS RTT, loss, throughput), the active
// interface with the throughput sparklines, the busiest peers and the probe health. It keeps
// nothing between frames: each frame copies the collectors' state once and draws from the copies.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/connections.hpp"
#include "collectors/health.hpp"
#include "collectors/traffic.hpp"
#include "theme.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "tui/style.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::dashboard {

using collectors::connections::Connection;
using collectors::health::HealthStatus;
using collectors::traffic::InterfaceInfo;
using collectors::traffic::InterfaceStats;
using RttHistory = std::deque<std::optional<double>>;

// The direction of a series and the size of its change, shown in a card's title.
struct Trend {
    std::string_view arrow;  // "→", "↑" or "↓"
    std::string text;        // already formatted; may be empty

    bool operator==(const Trend&) const = default;
};

// What one frame of the tab draws, copied from the collectors (each under its own lock, one at a
// time, so drawing never holds a lock).
struct DashboardData {
    HealthStatus health;
    std::vector<InterfaceStats> interfaces;
    std::vector<Connection> connections;
};

DashboardData copy_dashboard_data(const App& app);

// ---- The tab ----

// Copies the collectors' state and draws the tab into `area`.
void render_dashboard_tab(tui::Frame& frame, const App& app, tui::Rect area);
// The tab drawn from copies: the header, the cards, the interface row, the connections and
// health row and the footer. Everything else (theme, interface facts, network facts, the peer
// histories) is read from `app`.
void render_dashboard(tui::Frame& frame, const App& app, tui::Rect area, const DashboardData& data);

// ---- Metric cards ----

// The row of four cards: GW RTT, DNS RTT, LOSS, THROUGHPUT.
void render_metric_cards(tui::Frame& frame, const App& app, tui::Rect area, const HealthStatus& health,
                         const std::vector<InterfaceStats>& interfaces);
// One card: a bordered box titled on the left, its trend on the right, a value line (status dot,
// value or "—", unit) and the series as a sparkline under it.
void render_metric_card(tui::Frame& frame, const App& app, tui::Rect area, std::string_view title,
                        const std::optional<std::string>& value, std::string_view unit, const Trend& trend,
                        tui::Color status, const std::vector<std::uint64_t>& series);

// The RTT card's dot: loss of 50 % or more `error`, above 1 % `warning`, no RTT `text_muted`,
// above 200 ms `error`, above 50 ms `warning`, otherwise `good`.
tui::Color rtt_card_color(const Theme& theme, std::optional<double> rtt_ms, double loss_pct);
// The LOSS card's figure: the larger loss (the DNS loss when the gateway's is not a number).
double worst_loss(const HealthStatus& health);
// What the GW RTT and LOSS cards and the HEALTH badge say when there is no default route.
inline constexpr std::string_view NO_GATEWAY = "no gateway";

// Trend of the RTTs a history holds (lost probes skipped): "→" without text below four values;
// otherwise the later half's mean against the earlier half's, "→" within 0.05 ms, the change
// written with one decimal.
Trend series_trend(const RttHistory& history);
// Trend of a byte-rate series in whole numbers: "→" without text below four values, "→" "0" for
// equal halves, else the arrow with the change as a rate.
Trend throughput_trend(const std::vector<std::uint64_t>& series);
// The history as whole milliseconds, an entry without an RTT as 0.
std::vector<std::uint64_t> rtt_series(const RttHistory& history);
// 100 per history entry without an RTT, 0 per entry with one.
std::vector<std::uint64_t> loss_series(const RttHistory& history);

// ---- Interface and throughput row ----

void render_active_interface_panel(tui::Frame& frame, const App& app, tui::Rect area);
// The same drawn from a copy of the traffic collector's list.
void render_interface_panels(tui::Frame& frame, const App& app, tui::Rect area,
                             const std::vector<InterfaceStats>& interfaces);
// "loopback", "vpn", "ethernet/wifi", "apple", "bridge" or "awdl" by the name's family, else "".
std::string_view interface_kind_text(std::string_view name);
// "last {}s" up to 119 seconds, else "last {}m", for the samples a panel `panel_width` wide shows,
// one taken every `refresh_ms`.
std::string time_window_label(std::size_t samples, std::uint16_t panel_width, std::uint64_t refresh_ms = 1000);

// ---- Connections and health row ----

// One row of TOP CONNECTIONS: the connections of one process to one remote host.
struct PeerGroup {
    std::optional<double> rtt_ms;  // the smallest of the group
    std::string process;           // "—" for connections without a process
    std::string host;
    double rx_rate = 0;
    double tx_rate = 0;
    std::uint32_t count = 0;

    bool operator==(const PeerGroup&) const = default;
};

// Groups the connections that have a remote end (neither LISTEN nor CLOSED, a remote address) by
// process and remote host; busiest receivers first, then senders, then process and host byte-wise.
std::vector<PeerGroup> peer_groups(const std::vector<Connection>& connections);

void render_connections_health_panel(tui::Frame& frame, const App& app, tui::Rect area);
// The same drawn from copies.
void render_connections_health(tui::Frame& frame, const App& app, tui::Rect area,
                               const std::vector<Connection>& connections, const HealthStatus& health,
                               const std::vector<InterfaceStats>& interfaces);
// One probe target on two lines: dot, label, RTT sparkline and the RTT now; then target and loss,
// or instead why the probe could not run.
void render_health_row(tui::Frame& frame, const App& app, tui::Rect area, std::string_view label,
                       std::string_view target, std::optional<double> rtt_ms, double loss_pct,
                       const RttHistory& history, const std::optional<std::string>& failure = std::nullopt);

}  // namespace lumacord::ui::dashboard
