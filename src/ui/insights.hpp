// The Insights tab: cards for what deserves a look (recent alerts, gateway loss, a process that
// takes most of the traffic, TIME_WAIT pile-ups, a high DNS error rate) and the newest replies of
// the AI insights engine, under a one-line count and the engine's status. Rebuilt every frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/connections.hpp"
#include "collectors/insights.hpp"
#include "collectors/network_intel/alert.hpp"
#include "collectors/packets.hpp"
#include "collectors/process_bandwidth.hpp"
#include "theme.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "tui/text.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::insights {

using Clock = std::chrono::steady_clock;
using collectors::insights::AiStatus;

// Worst first.
enum class CardSeverity : std::uint8_t { Critical = 0, Warning = 1, Informational = 2 };

// "CRIT", "WARN", "INFO".
std::string_view badge_label(CardSeverity severity);
// `error`, `warning`, `info`.
tui::Color severity_color(const Theme& theme, CardSeverity severity);

struct InsightCard {
    std::string title;
    std::vector<std::string> details;
    std::vector<std::string> actions;  // shown only; nothing acts on them
    Clock::duration age{};             // since the source alert was raised; zero for the others
    CardSeverity severity = CardSeverity::Informational;
};

// ---- The rules, one builder each (appending in rule order) ----

void append_alert_cards(std::vector<InsightCard>& out, const std::deque<collectors::network_intel::Alert>& alerts,
                        Clock::time_point now);
void append_gateway_card(std::vector<InsightCard>& out, double loss_pct, std::optional<double> rtt_ms,
                         const std::optional<std::string>& gateway);
// In place of the gateway card when there is no default route (or `ip route` could not be run,
// `why`): a warning that there is no gateway, never a loss figure.
void append_no_gateway_card(std::vector<InsightCard>& out, const std::optional<std::string>& why);
void append_dominator_card(std::vector<InsightCard>& out,
                           const std::vector<collectors::process_bandwidth::ProcessBandwidth>& processes);
void append_time_wait_cards(std::vector<InsightCard>& out, const std::vector<collectors::connections::Connection>& list);
void append_dns_error_card(std::vector<InsightCard>& out, collectors::packets::PacketSpan records);
// The two newest replies, newest first.
void append_ai_cards(std::vector<InsightCard>& out, const std::vector<collectors::insights::Insight>& replies);
// Critical first, then Warning, then Informational; build order within each.
void sort_cards(std::vector<InsightCard>& cards);

// Every rule over the App's state, sorted; each lock is taken alone, for its own rule.
std::vector<InsightCard> insight_cards(const App& app, Clock::time_point now);

// ---- Texts ----

// "AI: idle", "AI: analyzing ({model})", "AI: {model} ready", "AI error: {text cut to 30}",
// "AI: ollama unavailable".
std::string status_text(const AiStatus& status, std::string_view model);
// The summary row of `width` columns: the counts, then the engine's status at the right end when
// there is an engine and room for it.
tui::Line summary_line(const Theme& theme, const std::vector<InsightCard>& cards, const std::optional<AiStatus>& status,
                       std::string_view model, std::size_t width);

// ---- The tab ----

// The first card shown: the scroll offset, lowered so that the last screen is full.
std::size_t first_card(std::size_t scroll, std::size_t card_count, std::size_t fitting);

// The tab drawn from the given cards and engine status (none when there is no engine).
void render_insights(tui::Frame& frame, const App& app, tui::Rect area, const std::vector<InsightCard>& cards,
                     const std::optional<AiStatus>& status);

}  // namespace lumacord::ui::insights
