// The Insights tab: each rule's cards at its thresholds, the severity order, the status and
// summary texts, and the tab drawn into the test backend (healthy message, card boxes, scrolling).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app.hpp"
#include "screen_text.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"
#include "ui/insights.hpp"

namespace lumacord::ui::insights {
namespace {

using collectors::connections::Connection;
using collectors::insights::Insight;
using collectors::network_intel::Alert;
using collectors::network_intel::AlertCategory;
using collectors::network_intel::AlertSeverity;
using collectors::packets::PacketRecord;
using collectors::packets::PacketStore;
using collectors::process_bandwidth::ProcessBandwidth;
using lumacord::testing::cells;
using lumacord::testing::trimmed;
using lumacord::testing::trimmed_row;
using std::chrono::seconds;
using tui::Buffer;
using tui::Rect;
using Kind = AiStatus::Kind;

// A fixed instant well past the clock's epoch, so times such as NOW - seconds(125) stay positive
// and the ages worked out from them are exact, whenever the test runs.
const Clock::time_point NOW = Clock::time_point{} + std::chrono::hours(24 * 400);

// Reduces cards to their titles in list order, so one comparison checks how many cards there are,
// their order and their wording.
std::vector<std::string> titles(const std::vector<InsightCard>& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c.title);
    return out;
}

ProcessBandwidth process(std::string name, std::uint64_t rx, std::uint64_t tx, std::uint32_t sockets = 0) {
    ProcessBandwidth p;
    p.process_name = std::move(name);
    p.rx_bytes = rx;
    p.tx_bytes = tx;
    p.connection_count = sockets;
    return p;
}

// Makes n sockets that differ in nothing, with std::nullopt for a socket whose process is unknown.
// n must not be negative: the cast to size_t would turn it into a huge count.
std::vector<Connection> time_waits(std::optional<std::string> process, int n, const std::string& state = "TIME-WAIT") {
    std::vector<Connection> out(static_cast<std::size_t>(n));
    for (auto& c : out) {
        c.protocol = "TCP";
        c.state = state;
        c.process_name = process;
    }
    return out;
}

// `total` DNS responses of which the first `errors` carry `error_code`, then `own` of the
// program's own lookups answered REFUSED and one mDNS error, neither of which counts.
PacketStore dns_store(int total, int errors, std::uint8_t error_code = 3, int own = 0) {
    PacketStore store;
    auto add = [&](std::string protocol, std::string info, std::uint8_t rcode, bool own_lookup) {
        PacketRecord r;
        r.protocol = std::move(protocol);
        r.info = std::move(info);
        r.dns_rcode = rcode;
        r.own_lookup = own_lookup;
        store.push_back(std::make_shared<const PacketRecord>(std::move(r)));
    };
    // The successful answers carry the word NXDOMAIN in their text but rcode 0. A rule that
    // searched the text instead of reading the code would count them as errors and fail the
    // expected rates.
    for (int i = 0; i < total; ++i)
        add("DNS", i < errors ? "DNS Response, 0 answers, Error" : "DNS Response, 1 answers, No Error NXDOMAIN",
            i < errors ? error_code : 0, false);
    for (int i = 0; i < own; ++i) add("DNS", "DNS Response, 0 answers, Refused", 5, true);
    // With 19 responses this record would be the twentieth and complete the sample, so the
    // 19-of-19 case also shows that mDNS is left out.
    add("mDNS", "NXDOMAIN", 3, false);
    return store;
}

TEST(InsightCards, GatewayThresholds) {
    // The cases sit on both sides of each limit: 4.99 gives no card, 5.0 a warning, 50.0 a
    // critical card. Missing RTT and gateway values appear as dashes in the critical card's first
    // detail, and 12.34 ms is shown with one decimal as 12.3ms.
    const struct {
        double loss;
        std::optional<double> rtt;
        std::optional<std::string> gateway;
        std::vector<std::string> titles;
        std::vector<std::string> details;
    } cases[] = {
        {4.99, 3.0, "10.77.0.1", {}, {}},
        {5.0, 3.0, "10.77.0.1", {"gateway loss elevated (5%)"},
         {"Sustained loss above 5% on the LAN; latency-sensitive flows may stutter."}},
        {49.9, std::nullopt, std::nullopt, {"gateway loss elevated (50%)"},
         {"Sustained loss above 5% on the LAN; latency-sensitive flows may stutter."}},
        {50.0, 12.34, "10.77.0.1", {"gateway packet loss spiked to 50%"},
         {"GW 10.77.0.1 most-recent RTT 12.3ms", "Check Wi-Fi signal, AP roam events, or cabling."}},
        // Before the first probe: 100 % and nothing measured.
        {100.0, std::nullopt, std::nullopt, {"gateway packet loss spiked to 100%"},
         {"GW — most-recent RTT —", "Check Wi-Fi signal, AP roam events, or cabling."}},
    };
    for (const auto& c : cases) {
        std::vector<InsightCard> cards;
        append_gateway_card(cards, c.loss, c.rtt, c.gateway);
        EXPECT_EQ(titles(cards), c.titles) << c.loss;
        // The 4.99 case expects no card, and the checks below read cards[0], which an empty list
        // does not have.
        if (cards.empty()) continue;
        EXPECT_EQ(cards[0].details, c.details);
        // Severity follows the unrounded loss: 49.9 is printed as 50% in the title and still has
        // to be a Warning.
        EXPECT_EQ(cards[0].severity, c.loss >= 50 ? CardSeverity::Critical : CardSeverity::Warning);
        EXPECT_EQ(cards[0].actions, (std::vector<std::string>{"view 60s window", "silence for 1h", "ignore"}));
        EXPECT_EQ(cards[0].age, Clock::duration::zero());
    }
}

// Measured: with the default route removed Insights showed "gateway packet loss spiked to 100%".
// Without a gateway the card says there is none; a loss that is no measurement gives no card.
TEST(InsightCards, NoGatewayIsSaidSoNeverALossSpike) {
    App app = App::for_tests();  // no gateway known, the losses at 100 as before any probe
    auto cards = insight_cards(app, NOW);
    // An assertion that stops the test, because cards[0] is read next. The loss of 100 is still in
    // the app, so this title also shows that a missing gateway takes precedence over the loss
    // rule.
    ASSERT_EQ(titles(cards), std::vector<std::string>{"no default gateway"});
    EXPECT_EQ(cards[0].severity, CardSeverity::Warning);
    EXPECT_EQ(cards[0].details[0], "No default route: nothing beyond the local network can be reached.");

    // A reason for the missing gateway takes the place of the general sentence in the first
    // detail; the title stays the same.
    app.network.gateway_error = "ip not found (install iproute2)";
    cards = insight_cards(app, NOW);
    ASSERT_EQ(titles(cards), std::vector<std::string>{"no default gateway"});
    EXPECT_EQ(cards[0].details[0], "ip not found (install iproute2)");

    // Once a gateway is known, the same untouched loss of 100 counts and brings the spike card
    // back.
    app.network.gateway = "10.77.0.1";
    app.network.gateway_error.reset();
    EXPECT_EQ(titles(insight_cards(app, NOW)), std::vector<std::string>{"gateway packet loss spiked to 100%"});

    cards.clear();
    // The gateway and the RTT are both given here, so the marker value for the loss is the one
    // thing that can hold the card back.
    append_gateway_card(cards, lumacord::collectors::health::LOSS_NOT_MEASURED, 3.0, "10.77.0.1");
    EXPECT_TRUE(cards.empty());
}

TEST(InsightCards, DominatorTimeWaitAndDnsThresholds) {
    std::vector<InsightCard> cards;
    // curl has 75 % of the traffic here, enough for a card by share, so it is the total volume
    // that stops it.
    append_dominator_card(cards, {process("curl", 7'500'000, 0), process("ssh", 2'500'000, 0)});
    EXPECT_TRUE(cards.empty());  // exactly 10,000,000 is not more
    // RX and TX are added up: curl has 7,500,001 of 10,000,001 bytes, just over 75 %. The detail
    // line below shows RX alone, hence 7 MB. The call before added nothing, so this card is the
    // only one in the list.
    append_dominator_card(cards, {process("curl", 7'000'000, 500'001, 3), process("ssh", 2'500'000, 0)});
    ASSERT_EQ(titles(cards), std::vector<std::string>{"curl is dominating bandwidth (75% of session)"});
    EXPECT_EQ(cards[0].details, (std::vector<std::string>{"7 MB RX  3 sockets", "Pin to Connections (8→Enter) to inspect remotes."}));
    EXPECT_EQ(cards[0].actions, (std::vector<std::string>{"show process", "silence for 1h", "ignore"}));
    cards.clear();
    // The total is again 10,000,001 and passes the volume limit, which leaves the share as the
    // reason for no card.
    append_dominator_card(cards, {process("curl", 7'400'000, 0), process("ssh", 2'600'001, 0)});
    EXPECT_TRUE(cards.empty());  // 74 %

    std::vector<Connection> list;
    // Both spellings of the state are counted, TIME-WAIT and TIME_WAIT. The five ESTABLISHED
    // sockets must stay out, or curl would show 30 instead of 25.
    for (auto part : {time_waits("nginx", 10), time_waits("curl", 25, "TIME_WAIT"), time_waits(std::nullopt, 40),
                      time_waits("sshd", 9), time_waits("curl", 5, "ESTABLISHED")})
        list.insert(list.end(), part.begin(), part.end());
    append_time_wait_cards(cards, list);
    // Cards come by falling count, 40 before 25, although curl stands earlier in the list. The
    // groups of 10 and 9 get no card, and sockets without a process are grouped under a dash.
    EXPECT_EQ(titles(cards), (std::vector<std::string>{"— has 40 sockets in TIME_WAIT", "curl has 25 sockets in TIME_WAIT"}));
    EXPECT_EQ(cards[0].actions, (std::vector<std::string>{"inspect", "view runbook"}));

    // A card needs at least 20 responses and an error rate of 10 %. 19 errors out of 19 are too
    // small a sample, and 2 of 21 is 9.5 %, which must not be rounded up to the limit. The codes
    // 1, 2, 3 and 5 all count as errors. In the last case, counting the program's own lookups
    // would give 26 of 45 instead of 1 of 20.
    const struct {
        int total, errors;
        std::uint8_t code;
        int own;
        std::vector<std::string> titles;
    } dns[] = {
        {20, 2, 3, 0, {"DNS error rate 10% over last 20 queries"}},
        {19, 19, 3, 0, {}},
        {21, 2, 3, 0, {}},
        {20, 2, 2, 0, {"DNS error rate 10% over last 20 queries"}},
        {20, 2, 5, 0, {"DNS error rate 10% over last 20 queries"}},
        {20, 2, 1, 0, {"DNS error rate 10% over last 20 queries"}},
        // The program's own 25 failed PTR lookups neither make the sample nor raise the rate.
        {0, 0, 3, 25, {}},
        {20, 1, 3, 25, {}},
    };
    for (const auto& c : dns) {
        cards.clear();
        append_dns_error_card(cards, dns_store(c.total, c.errors, c.code, c.own));
        // The code is cast to int because a std::uint8_t would be streamed as a character, not as
        // a number.
        EXPECT_EQ(titles(cards), c.titles) << c.total << " " << int(c.code) << " own " << c.own;
    }
    cards.clear();
    append_dns_error_card(cards, dns_store(20, 2));
    // The store holds 21 records, the mDNS one included, but the text has to say 20.
    EXPECT_EQ(cards[0].details, std::vector<std::string>{"2 of 20 responses returned NXDOMAIN/SERVFAIL/Refused."});
}

TEST(InsightCards, AlertsAiCardsAndSeverityOrder) {
    std::vector<InsightCard> cards;
    // Insights are listed oldest first, and the cards expected below are the newest two in reverse
    // order, so "oldest" is dropped. The empty text checks the fallback title. The long one checks
    // trimming, the skipping of blank lines and the limit of two detail lines, which leaves out
    // "three".
    append_ai_cards(cards, {Insight{"10:00:00", "oldest"}, Insight{"10:00:15", ""},
                            Insight{"10:00:30", "  " + std::string(90, 'x') + "  \n\n  one \n\ntwo\nthree"}});
    // The cards are added from least to most urgent, AI first and the critical alert after a
    // warning, so the expected order can only come from sort_cards.
    append_alert_cards(cards,
                       {Alert{"Beacon to 10.0.0.9", "every 10s", NOW - seconds(125), AlertSeverity::Warning,
                              AlertCategory::Beaconing},
                        Alert{"Port scan from 10.77.0.1", "27 ports", NOW - seconds(5), AlertSeverity::Critical,
                              AlertCategory::PortScan}},
                       NOW);
    append_gateway_card(cards, 10.0, std::nullopt, std::nullopt);
    sort_cards(cards);
    // Beaconing and gateway loss are both warnings and keep the order in which they were added.
    // The AI title is cut to 80 characters before the prefix: 79 x and the ellipsis.
    EXPECT_EQ(titles(cards), (std::vector<std::string>{"Port Scan — Port scan from 10.77.0.1",
                                                       "Beaconing — Beacon to 10.0.0.9", "gateway loss elevated (10%)",
                                                       "AI: " + std::string(79, 'x') + "…", "AI analysis"}));
    EXPECT_EQ(cards[1].age, seconds(125));
    EXPECT_EQ(cards[1].details, std::vector<std::string>{"every 10s"});
    EXPECT_EQ(cards[3].details, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(cards[3].actions, std::vector<std::string>{"dismiss"});
    EXPECT_TRUE(cards[4].details.empty());
    EXPECT_EQ(cards[4].severity, CardSeverity::Informational);
}

TEST(InsightTexts, StatusAndSummary) {
    // The status is built in the loop: g++ 12 at -O3 takes a string in an aggregate nested in a
    // table like this one for uninitialized, a false positive that fails the Release build.
    const struct {
        Kind kind;
        std::string error;
        std::string text;
    } cases[] = {
        {Kind::Idle, "", "AI: idle"},
        {Kind::Analyzing, "", "AI: analyzing (llama3.2)"},
        {Kind::Ready, "", "AI: llama3.2 ready"},
        {Kind::Error, std::string(40, 'e'), "AI error: " + std::string(29, 'e') + "…"},
        {Kind::Unavailable, "", "AI: ollama unavailable"},
    };
    // The model name appears only while analyzing or ready. An error of 40 characters is cut to
    // 30, the ellipsis included.
    for (const auto& c : cases) EXPECT_EQ(status_text(AiStatus{c.kind, c.error}, "llama3.2"), c.text);

    // The colour checks compare single theme fields, so they prove something only where those
    // fields hold different colours.
    const Theme t = lumacord::testing::distinct_theme();
    const std::string counts = " ● 0 active   0 critical, 0 warning   │   0 informational";  // 57 characters
    // Joins the spans so that the wording can be checked apart from how the line is split into
    // styles.
    const auto text = [](const tui::Line& line) {
        std::string out;
        for (const auto& span : line.spans) out += span.content;
        return out;
    };
    EXPECT_EQ(text(summary_line(t, {}, std::nullopt, "m", 200)), counts);
    const auto line = summary_line(t, {}, AiStatus{Kind::Ready, ""}, "m", 200);
    // The status is pushed to the right with one column left free: 57 for the counts, 131 blanks
    // and 11 for "AI: m ready" make 199 of 200.
    EXPECT_EQ(text(line), counts + std::string(200 - 57 - 11 - 1, ' ') + "AI: m ready");
    EXPECT_EQ(line.spans[1].style.fg, t.good);
    EXPECT_EQ(line.spans.back().style.fg, t.good);
    EXPECT_EQ(summary_line(t, {}, AiStatus{}, "m", 200).spans.back().style.fg, t.text_muted);
    // 57 + 8 ("AI: idle") + 2 columns are not enough; one more is.
    EXPECT_EQ(text(summary_line(t, {}, AiStatus{}, "m", 67)), counts);
    // At 68 columns exactly two blanks remain between counts and status. One column less and the
    // status is left out whole instead of being cut.
    EXPECT_EQ(text(summary_line(t, {}, AiStatus{}, "m", 68)), counts + "  AI: idle");

    // The third card keeps its default severity and is counted as informational. Active means
    // critical plus warning, so the line says 2, not 3.
    std::vector<InsightCard> cards(3);
    cards[0].severity = CardSeverity::Warning;
    cards[1].severity = CardSeverity::Critical;
    const auto mixed = summary_line(t, cards, std::nullopt, "m", 200);
    EXPECT_EQ(text(mixed), " ● 2 active   1 critical, 1 warning   │   1 informational");
    // The count takes the colour of the worst severity present: error while one card is critical,
    // warning once that card is lowered below.
    EXPECT_EQ(mixed.spans[2].style.fg, t.error);
    cards[1].severity = CardSeverity::Warning;
    EXPECT_EQ(summary_line(t, cards, std::nullopt, "m", 200).spans[2].style.fg, t.warning);
}

// Keeps the buffer after the frame is gone, so a test can read text by row and colours by cell
// from the same drawing. Rows lose their trailing blanks but keep the leading ones.
struct Drawn {
    Buffer buf;
    std::string row(std::uint16_t y) const { return trimmed_row(buf, y); }
};

Drawn draw(const App& app, const std::vector<InsightCard>& cards, const std::optional<AiStatus>& status,
           Rect area = {0, 0, 200, 50}) {
    // The buffer has to exist before the frame, which draws into it, and it covers exactly the
    // area handed to the renderer.
    Drawn d{Buffer(area)};
    tui::Frame frame(d.buf);
    render_insights(frame, app, area, cards, status);
    return d;
}

TEST(InsightsTab, HealthyMessage) {
    App app = App::for_tests();
    app.theme = lumacord::testing::distinct_theme();
    const Theme& t = app.theme;
    Drawn d = draw(app, {}, std::nullopt);
    EXPECT_EQ(d.row(3), " ● 0 active   0 critical, 0 warning   │   0 informational");
    EXPECT_EQ(d.buf.cell(1, 3).fg, t.good);
    EXPECT_EQ(d.buf.cell(3, 3).fg, t.good);
    // These lines fill rows 5 to 16. The AI line is the eleventh, at row 15, which the checks
    // further down read again for other states. An empty status means that AI is disabled in the
    // config.
    const std::vector<std::string> healthy = {
        "",
        "  No active insights — your network looks healthy.",
        "",
        "  Insights will appear here when detectors find something noteworthy:",
        "    · gateway packet loss",
        "    · bandwidth-dominator processes",
        "    · TIME_WAIT pile-ups",
        "    · DNS resolver failures",
        "    · network-intel alerts (port scan, beaconing, DNS tunnel)",
        "",
        "  AI-generated insights are disabled in your config.",
        "",
    };
    for (std::size_t i = 0; i < healthy.size(); ++i) EXPECT_EQ(d.row(static_cast<std::uint16_t>(5 + i)), healthy[i]);
    EXPECT_EQ(d.buf.cell(2, 6).fg, t.good);
    EXPECT_EQ(d.buf.cell(2, 8).fg, t.text_muted);
    EXPECT_EQ(d.row(46), " Insights are read-only suggestions — they never modify connections or processes.");
    EXPECT_NE(d.row(48).find(" a:Run AI  ,:AI Settings  "), std::string::npos) << d.row(48);

    d = draw(app, {}, AiStatus{Kind::Unavailable, ""});
    EXPECT_EQ(d.row(15), "  AI: Ollama not running — `ollama serve` to enable AI cards.");
    EXPECT_TRUE(d.row(3).ends_with("AI: ollama unavailable"));
    // With AI ready there is nothing to explain, so the hint row stays blank.
    d = draw(app, {}, AiStatus{Kind::Ready, ""});
    EXPECT_EQ(d.row(15), "");
}

TEST(InsightsTab, CardBoxesAndScrolling) {
    App app = App::for_tests();
    app.theme = lumacord::testing::distinct_theme();
    const Theme& t = app.theme;
    std::vector<InsightCard> cards;
    for (int i = 1; i <= 7; ++i) {
        InsightCard c;
        c.title = "card " + std::to_string(i);
        // Three details are given but two are drawn, which gives each card six rows: two borders,
        // title, two details and actions. Three cards take 18 of the 20 rows.
        c.details = {"first detail", "second detail", "third detail"};
        c.actions = {"inspect", "view runbook"};
        c.severity = i == 1 ? CardSeverity::Critical : CardSeverity::Informational;
        c.age = i == 1 ? seconds(125) : seconds(0);
        cards.push_back(std::move(c));
    }
    // A double-width emoji, an escape sequence and a text far wider than the box, to check width
    // counting, replacement and cutting in one title.
    cards[1].title = "🔴 \x1b]2;pwned\x07 " + std::string(300, 'x');
    // 3 + 2 + 20 + 1 + 3 rows: three cards fit in the 20-row cards area (rows 5..24).
    const Rect area{0, 0, 120, 29};
    Drawn d = draw(app, cards, std::nullopt, area);
    // Built in a loop because the line character is several bytes long in UTF-8, so
    // std::string(118, ...) cannot repeat it. 118 is the width of 120 without the corners.
    EXPECT_EQ(d.row(5), "┌" + [] { std::string s; for (int i = 0; i < 118; ++i) s += "─"; return s; }() + "┐");
    // The left part ends after 16 columns and the age starts at column 112, right-aligned before a
    // blank and the border. 125 seconds are shown as whole minutes, 2m.
    EXPECT_EQ(d.row(6), "│  CRIT   card 1" + std::string(112 - 16, ' ') + "2m ago │");
    EXPECT_EQ(d.row(7), "│ first detail" + std::string(120 - 14 - 1, ' ') + "│");
    EXPECT_EQ(d.row(8), "│ second detail" + std::string(120 - 15 - 1, ' ') + "│");
    EXPECT_EQ(d.row(9), "│ [ inspect ]  [ view runbook ]" + std::string(120 - 31 - 1, ' ') + "│");
    EXPECT_EQ(d.buf.cell(0, 6).fg, t.error);  // the left border in the severity colour
    EXPECT_TRUE(tui::has(d.buf.cell(0, 6).modifier, tui::Modifier::Bold));
    EXPECT_EQ(d.buf.cell(0, 5).fg, t.border);
    EXPECT_EQ(d.buf.cell(2, 6).fg, t.error);
    // The severity label with its blanks covers columns 2 to 7 and has its own background; column
    // 8 is already back to the default.
    EXPECT_EQ(d.buf.cell(2, 6).bg, tui::Color::hex(0x3A1C1C));
    EXPECT_EQ(d.buf.cell(10, 6).fg, t.text);
    EXPECT_EQ(d.buf.cell(8, 6).bg, tui::Color::reset());
    EXPECT_EQ(d.buf.cell(112, 6).fg, t.text_muted);
    EXPECT_EQ(d.buf.cell(2, 7).fg, t.text);
    EXPECT_EQ(d.buf.cell(2, 8).fg, t.text_muted);
    // The first action is drawn in the accent colour, the ones after it muted; column 17 lies
    // inside the second.
    EXPECT_EQ(d.buf.cell(2, 9).fg, t.accent);
    EXPECT_EQ(d.buf.cell(17, 9).fg, t.text_muted);

    // Card 2: the emoji takes two cells, the escape sequence is replaced, the box stays whole.
    const std::string title_row = d.row(12);
    EXPECT_TRUE(title_row.starts_with("│  INFO   🔴 \xef\xbf\xbd]2;pwned\xef\xbf\xbd xxx")) << title_row;
    EXPECT_TRUE(title_row.ends_with("x… 0s ago │")) << title_row;  // the title gives way to the age
    // The border is still in the last column, so the emoji was counted as two cells and the title
    // cut to match.
    EXPECT_EQ(d.buf.cell(119, 12).symbol(), "│");
    EXPECT_EQ(d.buf.cell(0, 12).fg, t.info);
    EXPECT_EQ(d.row(18), "│  INFO   card 3" + std::string(112 - 16, ' ') + "0s ago │");
    EXPECT_EQ(d.row(22), "└" + [] { std::string s; for (int i = 0; i < 118; ++i) s += "─"; return s; }() + "┘");
    EXPECT_EQ(d.row(23), "");  // no room for a fourth card

    // The app goes to the renderer as const, so the limit applies to the drawing and the test sets
    // the value back to 0 itself.
    app.insights_scroll = 10;  // lowered to 7 - 3: cards 5 to 7
    d = draw(app, cards, std::nullopt, area);
    EXPECT_TRUE(d.row(6).starts_with("│  INFO   card 5"));
    EXPECT_TRUE(d.row(18).starts_with("│  INFO   card 7"));
    app.insights_scroll = 0;
    d = draw(app, cards, std::nullopt, area);
    EXPECT_TRUE(d.row(6).starts_with("│  CRIT   card 1"));

}

TEST(InsightsTab, FirstCard) {
    // The arguments are the scroll position, the number of cards and how many fit. The result is
    // at most cards minus fitting ones, 7 - 3 = 4, and with 2 cards and room for 3 it has to stop
    // at 0 instead of going below.
    EXPECT_EQ(first_card(0, 7, 3), 0u);
    EXPECT_EQ(first_card(10, 7, 3), 4u);
    EXPECT_EQ(first_card(2, 7, 3), 2u);
    EXPECT_EQ(first_card(5, 2, 3), 0u);
}

}  // namespace
}  // namespace lumacord::ui::insights
