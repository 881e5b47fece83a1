// The Dashboard's layout and its row of metric cards; the lower rows are in ui/dashboard/.
#include "ui/dashboard.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/layout.hpp"
#include "tui/unicode.hpp"
#include "ui/chrome.hpp"
#include "ui/common.hpp"
#include "ui/common/draw.hpp"
#include "ui/screens.hpp"

namespace lumacord::ui::dashboard {

namespace draw = common::draw;

using tui::Constraint;
using tui::Line;
using tui::Span;

// Draws one frame of the tab from the top band to the footer and does the arithmetic behind the
// card row. render_dashboard_tab takes one set of copies and passes it to render_dashboard, so the
// cards and the lower rows work from the same figures. For the cards, a probe or traffic history
// is reduced to a trend and a list of whole numbers, and these go with the current value to one
// shared card renderer. The theme, the interface facts and the default route are not in the
// copies: they are read from `app` while drawing.
DashboardData copy_dashboard_data(const App& app) {
    return DashboardData{app.health.status(), app.traffic.interfaces(), app.connections.connections()};
}

void render_dashboard_tab(tui::Frame& frame, const App& app, tui::Rect area) {
    render_dashboard(frame, app, area, copy_dashboard_data(app));
}

void render_dashboard(tui::Frame& frame, const App& app, tui::Rect area, const DashboardData& data) {
    // On a short terminal the interface panels give up rows (down to 6) before the connections and
    // health panels drop below their 8: at 80x24 both rows still show data.
    const int body = static_cast<int>(area.height) - 6;
    // The sum is signed because it goes below zero on a small terminal, and the clamp comes before
    // the cast so that a negative never turns into a huge unsigned height. A height of 30 gives
    // body 24 and 24 - 13 = 11 rows; a height of 40 gives 21, held to 12; a height of 10 gives -9,
    // raised to 6.
    const auto middle = static_cast<std::uint32_t>(std::clamp(body - 5 - 8, 6, 12));
    const auto rows =
        common::screen_bands(area, {Constraint::Length(5), Constraint::Length(middle), Constraint::Min(8)});
    chrome::render_header(frame, app, rows[0]);
    // Only the cards get the adjusted status. The last row is given the raw `data.health`, because
    // render_connections_health applies shown_status itself.
    const HealthStatus health = collectors::health::shown_status(data.health, app.network.gateway.has_value());
    render_metric_cards(frame, app, rows[1], health, data.interfaces);
    render_interface_panels(frame, app, rows[2], data.interfaces);
    render_connections_health(frame, app, rows[3], data.connections, data.health, data.interfaces);

    const Theme& t = app.theme;
    const auto key = tui::fg(t.key_hint).bold();
    const Span hints[] = {Span("p", key), Span(":Pause  "), Span("r", key),
                          Span(":Refresh  "), Span(",", key), Span(":Settings")};
    chrome::footer_hints(frame, app, rows[4], hints);
}

// ---- Cards ----

tui::Color rtt_card_color(const Theme& theme, std::optional<double> rtt_ms, double loss_pct) {
    // The order of the tests is the priority: loss outranks latency, so a 20 ms reply at 60 % loss
    // is still `error`. A loss of exactly 1 % passes both loss tests and leaves the choice to the
    // RTT. The check for a missing RTT has to stay ahead of the two comparisons that dereference
    // it.
    if (!collectors::health::loss_measured(loss_pct)) return theme.text_muted;
    if (loss_pct >= 50.0) return theme.error;
    if (loss_pct > 1.0) return theme.warning;
    if (!rtt_ms) return theme.text_muted;
    if (*rtt_ms > 200.0) return theme.error;
    if (*rtt_ms > 50.0) return theme.warning;
    return theme.good;
}

double worst_loss(const HealthStatus& health) {
    if (std::isnan(health.gateway_loss_pct)) return health.dns_loss_pct;
    // A comparison with NaN is false, so an unmeasured DNS loss yields the gateway's figure here.
    // The result is NaN only when both losses are, which callers test for before they print it.
    return health.gateway_loss_pct < health.dns_loss_pct ? health.dns_loss_pct : health.gateway_loss_pct;
}

std::vector<std::uint64_t> rtt_series(const RttHistory& history) {
    std::vector<std::uint64_t> out;
    out.reserve(history.size());
    // A lost probe keeps its place as 0 rather than being skipped, so each position in the
    // sparkline still stands for one history entry.
    for (const auto& rtt : history) out.push_back(rtt ? clamp_to_u64(*rtt) : 0);
    return out;
}

std::vector<std::uint64_t> loss_series(const RttHistory& history) {
    std::vector<std::uint64_t> out;
    out.reserve(history.size());
    for (const auto& rtt : history) out.push_back(rtt ? 0 : 100);
    return out;
}

Trend series_trend(const RttHistory& history) {
    std::vector<double> values;
    for (const auto& rtt : history)
        if (rtt) values.push_back(*rtt);
    const std::size_t n = values.size();
    // Four values put at least two in each half, which also keeps both divisions below from
    // dividing by zero.
    if (n < 4) return {"→", ""};
    // With an odd count the later half takes the extra value. RTTs 10, 12, 20, 22, 24 give h = 2,
    // means of 11 and 22, and the result "↑" "11.0".
    const std::size_t h = n / 2;
    double first = 0, second = 0;
    for (std::size_t i = 0; i < h; ++i) first += values[i];
    for (std::size_t i = h; i < n; ++i) second += values[i];
    first /= static_cast<double>(h);
    second /= static_cast<double>(n - h);
    const double d = second - first;
    // The limit matches the one decimal printed below: a smaller change would be written as "0.0",
    // so it gets no direction.
    const std::string_view arrow = std::abs(d) < 0.05 ? "→" : d < 0 ? "↓" : "↑";
    return {arrow, fmt::format("{:.1f}", std::abs(d))};
}

Trend throughput_trend(const std::vector<std::uint64_t>& series) {
    const std::size_t n = series.size();
    if (n < 4) return {"→", ""};
    const std::size_t h = n / 2;
    std::uint64_t first = 0, second = 0;
    for (std::size_t i = 0; i < h; ++i) first += series[i];
    for (std::size_t i = h; i < n; ++i) second += series[i];
    // Integer division drops the fraction of each mean, so tiny differences count as no change:
    // 1000, 1001, 1000, 1000 gives 1000 for both halves and "→" "0".
    first /= h;
    second /= n - h;
    if (first == second) return {"→", "0"};
    // The values are unsigned, so each branch subtracts the smaller mean from the larger; the
    // other way round would wrap to an enormous rate.
    if (second > first) return {"↑", format_rate(static_cast<double>(second - first))};
    return {"↓", format_rate(static_cast<double>(first - second))};
}

namespace {

// The total rate as a value with one decimal and its unit, not format_rate's whole numbers.
std::pair<std::string, std::string_view> throughput_value(double total) {
    // Written as a negation so that NaN, for which every ordering test is false, ends here as "0"
    // along with negative totals and those below one byte per second.
    if (!(total >= 1.0)) return {"0", "B/s"};
    double scaled = total;
    std::string_view unit = "B/s";
    // The largest unit is tried first, in steps of 1000: 1536000 skips the GB test, is divided by
    // 1e6 and comes out as "1.5" and "MB/s".
    if (total >= 1e9) {
        scaled = total / 1e9;
        unit = "GB/s";
    } else if (total >= 1e6) {
        scaled = total / 1e6;
        unit = "MB/s";
    } else if (total >= 1e3) {
        scaled = total / 1e3;
        unit = "KB/s";
    }
    return {fmt::format("{:.1f}", scaled), unit};
}

}  // namespace

void render_metric_card(tui::Frame& frame, const App& app, tui::Rect area, std::string_view title,
                        const std::optional<std::string>& value, std::string_view unit, const Trend& trend,
                        tui::Color status, const std::vector<std::uint64_t>& series) {
    const Theme& t = app.theme;
    const auto muted = tui::fg(t.text_muted);
    const std::string left = fmt::format(" {} ", title);
    // Both titles share the top border, and the 2 added below leaves room besides their own
    // widths. With " GW RTT " and " ↑ 11.0 " at 8 columns each, the figure needs a card 18 wide.
    std::string right = fmt::format(" {} {} ", trend.arrow, trend.text);
    // A figure cut short would read as another figure: a narrow card shows the arrow alone.
    if (trend.text.empty() || tui::text_width(left) + tui::text_width(right) + 2 > area.width)
        right = fmt::format(" {} ", trend.arrow);
    const auto block = tui::Block::bordered()
                           .border_style(tui::fg(t.border))
                           .title(Line({Span(left, muted)}))
                           .title_right(Line({Span(right, muted)}));
    frame.render_widget(block, area);
    // The area is clipped to the frame before the inner rectangle is taken, so that a card
    // reaching past the edge of the screen lays out its content only in the visible part.
    const tui::Rect inner = block.inner(area.intersection(frame.area()));
    if (inner.height == 0) return;

    const std::uint16_t w = draw::content_width(inner);
    draw::line(frame, draw::spot(inner, inner.x + 1u, inner.y, w, 1),
               Line({Span("● ", tui::fg(status)), Span(value ? *value : std::string("—"), tui::fg(t.text).bold()),
                     Span(" "), Span(unit, muted)}));
    // The value line takes the first inner row. With one row the sparkline's height would come out
    // as 0, so it is left out, as it is for an empty series.
    if (!series.empty() && inner.height != 1)
        draw::sparkline(frame, draw::spot(inner, inner.x + 1u, inner.y + 1u, w, inner.height - 1u),
                        fixed_width_series(series, w), t.rx);
}

void render_metric_cards(tui::Frame& frame, const App& app, tui::Rect area, const HealthStatus& health,
                         const std::vector<InterfaceStats>& interfaces) {
    const Theme& t = app.theme;
    const auto cards = tui::Layout::horizontal({Constraint::Ratio(1, 4), Constraint::Ratio(1, 4),
                                                Constraint::Ratio(1, 4), Constraint::Ratio(1, 4)})
                           .split(area);
    auto rtt_text = [](std::optional<double> rtt) -> std::optional<std::string> {
        // An absent RTT stays absent instead of becoming a number, which makes render_metric_card
        // show "—".
        if (!rtt) return std::nullopt;
        return fmt::format("{:.1f}", *rtt);
    };

    // Without a default route there is nothing to probe: the gateway's card and the loss say so
    // rather than show the DNS server's loss, or the last figures of a route that is gone, as the
    // network's.
    const bool no_gateway = !app.network.gateway;
    if (no_gateway)
        render_metric_card(frame, app, cards[0], "GW RTT", std::string(NO_GATEWAY), "", Trend{"→", ""}, t.warning, {});
    else
        render_metric_card(frame, app, cards[0], "GW RTT", rtt_text(health.gateway_rtt_ms), "ms",
                           series_trend(health.gateway_history),
                           rtt_card_color(t, health.gateway_rtt_ms, health.gateway_loss_pct),
                           rtt_series(health.gateway_history));
    render_metric_card(frame, app, cards[1], "DNS RTT", rtt_text(health.dns_rtt_ms), "ms",
                       series_trend(health.dns_history), rtt_card_color(t, health.dns_rtt_ms, health.dns_loss_pct),
                       rtt_series(health.dns_history));

    // The figure covers both probes, while the sparkline passed with it follows the gateway's
    // history alone.
    const double loss = worst_loss(health);
    if (no_gateway) {
        render_metric_card(frame, app, cards[2], "LOSS", std::string(NO_GATEWAY), "", Trend{"→", ""}, t.warning, {});
    } else if (!collectors::health::loss_measured(loss)) {
        render_metric_card(frame, app, cards[2], "LOSS", std::nullopt, "%", Trend{"→", ""}, t.text_muted,
                           loss_series(health.gateway_history));
    } else {
        // The colour comes from the unrounded loss, the text from the rounded one: 0.6 is printed
        // as "1" and is still `good`.
        const tui::Color loss_color = loss < 1.0 ? t.good : loss < 50.0 ? t.warning : t.error;
        render_metric_card(frame, app, cards[2], "LOSS", fmt::format("{:.0f}", loss), "%", Trend{"→", ""},
                           loss_color, loss_series(health.gateway_history));
    }

    const auto active = common::active_interfaces(interfaces, app.interfaces);
    double total = 0;
    // The figure adds up the current rates in both directions, while the trend and the sparkline
    // come from the summed histories below.
    for (const InterfaceStats* s : active) total += s->rx_rate + s->tx_rate;
    const auto rx = common::sum_interface_rx_history(active);
    const auto tx = common::sum_interface_tx_history(active);
    std::vector<std::uint64_t> series(rx.size());
    // The receive history sets the length. Where the transmit history is shorter the missing
    // entries count as 0, and entries beyond the receive history are not used.
    for (std::size_t i = 0; i < rx.size(); ++i) series[i] = rx[i] + (i < tx.size() ? tx[i] : 0);
    const auto [value, unit] = throughput_value(total);
    render_metric_card(frame, app, cards[3], "THROUGHPUT", value, unit, throughput_trend(series), t.rx, series);
}

}  // namespace lumacord::ui::dashboard
