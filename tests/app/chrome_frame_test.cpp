// The chrome as a whole frame draws it: a click on the header opens the tab whose label is drawn
// under the pointer, and on a small terminal every tab keeps its way to help and out, and its
// titles and text inside their panels.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <regex>

#include "../app_fixtures.hpp"
#include "../ui/packet_fixtures.hpp"
#include "../ui/screen_text.hpp"
#include "app.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"
#include "tui/unicode.hpp"
#include "ui/chrome.hpp"
#include "ui/connections.hpp"
#include "ui/dashboard.hpp"
#include "ui/interfaces.hpp"
#include "ui/screens.hpp"
#include "ui/stats.hpp"
#include "ui/topology.hpp"

namespace lumacord {
namespace {

using collectors::connections::Connection;
using collectors::incident::RecorderState;

// Each call draws into a new buffer, so nothing left from an earlier size or tab can satisfy a
// check.
tui::Buffer draw(App& app, std::uint16_t width, std::uint16_t height) {
    tui::Buffer buf(tui::Rect{0, 0, width, height});
    tui::Frame frame(buf);
    render_app(frame, app);
    return buf;
}

void add_connections(App& app, int count) {
    auto& shared = app.connections.shared();
    std::lock_guard lock(shared.mutex);
    for (int i = 0; i < count; ++i) {
        Connection c;
        c.protocol = "TCP";
        c.state = "ESTABLISHED";
        c.local_addr = "10.0.0.1:" + std::to_string(40000 + i);
        c.remote_addr = "10.0.0." + std::to_string(2 + i % 5) + ":443";
        c.process_name = "client" + std::to_string(i % 3);
        c.pid = 100 + i;
        shared.connections.push_back(c);
    }
}

std::string symbol(const tui::Buffer& buf, std::uint16_t x, std::uint16_t y) {
    return std::string(buf.cell(x, y).symbol());
}

// The tab whose label ("[n]" or "[n] Name", drawn in the label colours) covers column x of the
// header row as drawn; none under the title, a separator, the badges, the status or the clock.
std::optional<std::uint8_t> label_under(const tui::Buffer& buf, const Theme& theme, std::uint16_t x) {
    // Only the colour tells a label from the rest of the header, so the theme must give highlight
    // and tab_inactive to nothing else there; the callers set distinct_theme for this.
    const auto in_label = [&](std::uint16_t at) {
        const auto fg = buf.cell(at, 0).fg;
        return fg == theme.highlight || fg == theme.tab_inactive;
    };
    if (!in_label(x)) return std::nullopt;
    // Walks left to the label's first cell, which must be the bracket. Two labels therefore need a
    // cell of another colour between them, or the walk would run on into the previous one.
    std::uint16_t start = x;
    while (start > 0 && in_label(start - 1)) --start;
    EXPECT_EQ(symbol(buf, start, 0), "[") << "label at column " << start;
    // The digit after the bracket gives the zero-based tab: "[3]" gives '3' - '1' = 2.
    return static_cast<std::uint8_t>(symbol(buf, start + 1, 0)[0] - '1');
}

// Compares two independent answers for each column: the tab whose label is drawn there, read from
// the buffer, and the tab that a click there opens. Filters and a status change what the header
// has to fit in, so every combination is tried at three widths with each tab current.
TEST(HeaderClicks, EveryColumnOpensTheTabDrawnUnderIt) {
    struct Variant {
        const char* name;
        bool filters;
        bool status;
    };
    const Variant variants[] = {{"plain", false, false}, {"filters", true, false}, {"status", false, true},
                                {"filters and status", true, true}};
    for (const auto& v : variants) {
        App app = App::for_tests();
        app.theme = testing::distinct_theme();
        add_connections(app, 22);
        if (v.filters) {
            app.connection_filter = "10.0.0.2";
            app.display_filter = "tcp";
            app.bpf_filter = "tcp port 443";
        }
        if (v.status) {
            // The frozen recorder and a long status message compete with the labels for the
            // header's width.
            app.recorder.state = RecorderState::Frozen;
            app.set_status("Incident bundle saved to /root/lumacord_incident_20261216_225658");
        }
        for (const std::uint16_t width : {80, 120, 200}) {
            for (std::uint8_t tab = 0; tab < 8; ++tab) {
                app.current_tab = tab_from_index(tab);
                const auto buf = draw(app, width, 40);
                SCOPED_TRACE(::testing::Message() << v.name << ", tab " << tab + 1 << " at " << width << ": "
                                                << buf.row(0));
                // Counts opening brackets of labels, so a header that draws too few tabs fails
                // even if the clicks agree with it.
                int labels_seen = 0;
                for (std::uint16_t x = 0; x < width; ++x) {
                    const auto drawn = label_under(buf, app.theme, x);
                    // The previous click may have changed the tab, so it is put back before each
                    // one. A click outside the labels must then leave exactly this tab, which is
                    // what value_or(tab) expects below.
                    app.current_tab = tab_from_index(tab);
                    app.handle_mouse(tui::MouseEvent{tui::MouseEventKind::Down, tui::MouseButton::Left, x, 1});
                    EXPECT_EQ(app.current_tab, tab_from_index(drawn.value_or(tab))) << "column " << x;
                    if (drawn && symbol(buf, x, 0) == "[") ++labels_seen;
                }
                EXPECT_EQ(labels_seen, 8);
            }
        }
    }
}

// The columns where `text` starts on row y, in cells.
std::optional<std::uint16_t> column_of(const tui::Buffer& buf, std::uint16_t y, const std::string& text) {
    const std::string row = buf.row(y);
    const auto at = row.find(text);
    if (at == std::string::npos) return std::nullopt;
    // find gives a byte offset, while the buffer counts cells. In "│ab" the text "ab" starts at
    // byte 3 but in column 1, because the border glyph takes three bytes and one cell.
    return static_cast<std::uint16_t>(tui::text_width(row.substr(0, at)));
}

// Runs of a block's top border between its corners: the border "─" apart, the titles.
std::vector<std::string> title_runs(const tui::Buffer& buf, std::uint16_t y, std::uint16_t from, std::uint16_t to) {
    // Looks at columns `from` up to but not including `to`. A border "┌ A ─── B ┐" read between
    // its corners gives the runs " A " and " B ", with their blanks kept.
    std::vector<std::string> runs;
    std::string run;
    for (std::uint16_t x = from; x < to; ++x) {
        const std::string s = symbol(buf, x, y);
        if (s == "─") {
            if (!run.empty()) runs.push_back(run);
            run.clear();
        } else {
            run += s;
        }
    }
    // A title that touches the right corner has no border glyph after it to end its run, so it is
    // added here.
    if (!run.empty()) runs.push_back(run);
    return runs;
}

// Columns of the two side borders and the row of the top one, all lying on the border itself, so
// the content starts one cell further in.
struct Panel {
    std::uint16_t left, right, top;
};

// The bordered blocks of a frame: a "┌" with its "┐" on the same row.
std::vector<Panel> panels(const tui::Buffer& buf) {
    std::vector<Panel> out;
    for (std::uint16_t y = 0; y < buf.area().height; ++y)
        for (std::uint16_t x = 0; x < buf.area().width; ++x) {
            // Only this plain corner starts a panel; blocks drawn with other corner glyphs are not
            // returned.
            if (symbol(buf, x, y) != "┌") continue;
            for (std::uint16_t r = x + 1; r < buf.area().width; ++r)
                if (symbol(buf, r, y) == "┐") {
                    // The first closing corner ends the search, so panels side by side are paired
                    // with their own corners and not with a neighbour's.
                    out.push_back({x, r, y});
                    break;
                }
        }
    return out;
}

// Draws every tab twice, once large as a reference and once at 80x24, and checks the small frame's
// footer, titles and side borders against it.
TEST(SmallTerminal, EveryTabKeepsHelpAndQuitAndItsTitlesAndTextInsideItsPanels) {
    LumacordConfig config;
    config.insights_enabled = true;
    App app = App::for_tests(config);
    add_connections(app, 22);
    // This text occurs in the process name of every connection added above, while the filter
    // itself still takes up room on screen.
    app.connection_filter = "client";
    for (std::uint8_t tab = 0; tab < TAB_COUNT; ++tab) {
        app.current_tab = tab_from_index(tab);
        // The reference for right titles: at 250 columns they are expected to be whole, so a
        // small-frame title that is neither among them nor marked with "…" was cut silently.
        const auto wide = draw(app, 250, 60);
        const auto buf = draw(app, 80, 24);
        SCOPED_TRACE(::testing::Message() << "tab " << tab + 1 << "\n" << [&] {
            std::string all;
            for (const auto& row : buf.rows()) all += row + "\n";
            return all;
        }());

        // The frame has rows 0 to 23, and the footer's text is expected on the last but one.
        const std::string footer = buf.row(22);
        EXPECT_NE(footer.find("q:Quit"), std::string::npos) << footer;
        EXPECT_NE(footer.find("?:Help"), std::string::npos) << footer;

        // Right titles as the wide frame draws them whole.
        std::vector<std::string> whole;
        for (const Panel& p : panels(wide)) {
            const auto runs = title_runs(wide, p.top, p.left + 1, p.right);
            // With a single run it cannot be told whether the title is a left or a right one, so
            // only panels with two runs contribute.
            if (runs.size() == 2) whole.push_back(runs[1]);
        }
        for (const Panel& p : panels(buf)) {
            const auto runs = title_runs(buf, p.top, p.left + 1, p.right);
            // A left and a right title make two runs at most; a third means that something else
            // was written into the border.
            EXPECT_LE(runs.size(), 2u) << "row " << p.top;
            // A right title stands after a run of border: whole, or cut with "…".
            if (runs.size() == 2 && !runs[1].ends_with("…")) {
                EXPECT_NE(std::find(whole.begin(), whole.end(), runs[1]), whole.end())
                    << "row " << p.top << ": '" << runs[1] << "'";
            }
            // Nothing is written over the side borders down to the bottom corners.
            for (const std::uint16_t x : {p.left, p.right}) {
                // Follows the side border down from below the top corner. The first other glyph
                // must be the matching bottom corner; text over the border stops the walk early,
                // and a panel without a bottom runs out of rows.
                std::uint16_t y = p.top + 1;
                while (y < 24 && symbol(buf, x, y) == "│") ++y;
                EXPECT_TRUE(y < 24 && (symbol(buf, x, y) == (x == p.left ? "└" : "┘")))
                    << "border of the panel at row " << p.top << ", column " << x << " broken at row " << y;
            }
        }
    }
}

TEST(SmallTerminal, TheDashboardsRightTitlesNeverRunIntoTheLeftOnes) {
    App app = App::for_tests();
    const auto buf = draw(app, 80, 24);
    for (std::uint16_t y = 0; y < 24; ++y) {
        if (const auto at = column_of(buf, y, " TOP CONNECTIONS ")) {
            // " TOP CONNECTIONS " is 17 cells wide with its two blanks, so at + 17 is the first
            // cell after the title.
            const std::string next = symbol(buf, static_cast<std::uint16_t>(*at + 17), y);
            EXPECT_TRUE(next == "─" || next == "┐" || next == " ") << buf.row(y);  // a right title starts with a blank
            return;
        }
    }
    // Reached only when no row holds the title; without it the test would pass having checked
    // nothing.
    ADD_FAILURE() << "no TOP CONNECTIONS panel";
}

// ---- Every tab at every size ----

using collectors::network_intel::AlertCategory;
using collectors::network_intel::AlertSeverity;
using collectors::traffic::InterfaceStats;
using collectors::traceroute::TracerouteHop;
using collectors::traceroute::TracerouteState;

const std::string BUNDLE = "lumacord_incident_20261216_225658";

// A busy host with two badges up and a status naming a bundle under a home of 98 characters:
// long names, long addresses and figures of every size wherever a screen shows them.
struct BusyHost {
    // The app holds the state the screens read directly, while the three members below hold
    // figures that draw passes in by hand. They stay fixed, so each size and tab shows the same
    // host.
    App app = App::for_tests(insights_config());
    std::vector<InterfaceStats> interfaces;
    collectors::health::HealthStatus health;
    TracerouteState traceroute;

    // Static, because it runs while app is being initialised, before the rest of the object
    // exists.
    static LumacordConfig insights_config() {
        LumacordConfig config;
        config.insights_enabled = true;
        return config;
    }

    BusyHost() {
        app.theme = testing::distinct_theme();
        app.network.gateway = "10.99.0.1";
        app.network.dns_servers = {"10.99.0.53"};
        app.interfaces = {testing::iface("enp0s31f6", true, "10.99.0.1", 9000), testing::iface("wlp2s0", true, "192.168.178.20", 1500),
                          testing::iface("lo", true, "127.0.0.1", 65536)};
        for (const auto& [name, rx, tx] : {std::tuple{"enp0s31f6", 2'400'000.0, 1'100'000.0}, std::tuple{"wlp2s0", 20'000.0, 19'000.0}}) {
            InterfaceStats stats;
            stats.name = name;
            stats.rx_rate = rx;
            stats.tx_rate = tx;
            stats.rx_bytes = 2'400'000'000;
            stats.tx_bytes = 1'100'000'000;
            for (int i = 0; i < 90; ++i) {
                // The samples vary in a sawtooth from one to seven times the rate: for 2,400,000
                // that is up to 16,800,000, so a chart's scale needs far wider figures than the
                // current rate.
                stats.rx_history.push_back(static_cast<std::uint64_t>(rx) * (i % 7 + 1));
                stats.tx_history.push_back(static_cast<std::uint64_t>(tx) * (i % 5 + 1));
            }
            interfaces.push_back(stats);
        }
        health.gateway_rtt_ms = 12.4;
        health.dns_rtt_ms = 80.2;
        health.gateway_loss_pct = 0;
        health.dns_loss_pct = 2;
        for (int i = 0; i < 60; ++i) {
            // Gateway samples run from 10 to 13 ms and DNS samples from 70 to 78 ms, so the two
            // histories never overlap.
            health.gateway_history.push_back(10.0 + i % 4);
            health.dns_history.push_back(70.0 + i % 9);
        }

        auto& shared = app.connections.shared();
        {
            std::lock_guard lock(shared.mutex);
            // The different divisors mix the cases: connection 0 is at once UDP, TIME_WAIT, IPv6
            // and owned by the 30-character name, while connection 1 is none of these. Receive
            // rates climb from 20,000 to 280,000 as send rates fall from 1,100,000.
            for (int i = 0; i < 14; ++i) {
                collectors::connections::Connection c;
                c.protocol = i % 4 ? "TCP" : "UDP";
                c.state = i % 5 ? "ESTABLISHED" : "TIME_WAIT";
                c.local_addr = "10.99.0.1:" + std::to_string(40000 + i);
                c.remote_addr = i % 3 ? "10.99.0." + std::to_string(2 + i % 4) + ":443" : "[2001:db8:ffff:ffff:ffff::1]:8443";
                c.process_name = i % 2 ? "syncd" : "a-process-name-of-thirty-chars";
                c.pid = 4000 + i;
                c.rx_rate = 20'000.0 * (i + 1);
                c.tx_rate = 1'100'000.0 / (i + 1);
                shared.connections.push_back(c);
            }
        }
        collectors::process_bandwidth::ProcessBandwidth p;
        p.process_name = "syncd";
        // Name and pid are those of connection 1 above, and the receive history below is keyed by
        // the same pair, so they describe one process.
        p.pid = 4001;
        p.rx_bytes = 2'400'000;
        p.tx_bytes = 1'100'000;
        p.rx_rate = 19'000;
        p.tx_rate = 2'000;
        p.connection_count = 7;
        p.rtt_ms = 12.6;
        p.cpu_percent = 13.5;
        app.process_bandwidth.processes.push_back(p);
        app.process_rx_history[{"syncd", 4001}] = {19'000, 19'500, 25'000, 18'000};

        std::vector<collectors::packets::PacketRecord> records;
        // Both ends are included, which makes 61 records with five-digit numbers; even ones are
        // DNS and odd ones TCP.
        for (std::uint64_t n = 41'640; n <= 41'700; ++n) {
            auto r = testing::record(n, n % 2 ? "TCP" : "DNS", "Standard query 0x1a2b A www.example-with-a-long-name.com");
            r.src = "10.99.0.1";
            r.dst = "203.0.113.250";
            r.src_port = 40000;
            r.dst_port = 53;
            r.length = 1514;
            records.push_back(std::move(r));
        }
        testing::add_records(app, std::move(records));

        TracerouteHop near;
        near.hop = 1;
        near.ip = "10.99.0.1";
        // The empty third value stands beside very small times, so a row has to show a missing
        // reply and two decimals together.
        near.rtts = {0.03, 0.04, std::nullopt};
        TracerouteHop far;
        far.hop = 2;
        far.host = "a-very-long-reverse-name.of.the.isp.example.net";
        // Hop 2 also fills the ISP GATEWAY box of the topology graph, where 35 characters do not
        // fit between the borders and must end in "…".
        far.ip = "2001:db8:ffff:ffff:ffff:ffff:ffff:1";
        far.rtts = {75.5, 80.25, 91.0};
        traceroute.target = "1.1.1.1";
        traceroute.hops = {near, far};
        traceroute.status = collectors::traceroute::TracerouteStatus::done();

        // The two alerts are what the header's " ⚠ 2 " badge counts, and the frozen recorder gives
        // the " FROZEN " badge; the test looks for both texts.
        app.intel.push_alert(AlertSeverity::Warning, AlertCategory::DnsTunnel,
                             "DNS tunnel suspect: example.com labels of 60 characters", "32 queries in 10 s");
        app.intel.push_alert(AlertSeverity::Critical, AlertCategory::PortScan, "Port scan from 10.99.0.77", "40 ports");
        app.recorder.state = collectors::incident::RecorderState::Frozen;
        const std::string home = "/" + std::string(97, 'h');
        // The message is 25 + 98 + 1 + 33 = 157 characters long, wider than every tested size but
        // the 200-column one, and the bundle's name comes last, where a plain cut would lose it.
        app.set_status("Incident bundle saved to " + home + "/" + BUNDLE);
    }

    // The tab drawn as the frame draws it, the screens given this host's figures where their
    // collectors run threads of their own.
    tui::Buffer draw(Tab tab, std::uint16_t width, std::uint16_t height, bool popup = false) {
        app.current_tab = tab;
        app.traceroute_open = popup;
        tui::Buffer buf(tui::Rect{0, 0, width, height});
        tui::Frame frame(buf);
        app.frame_area = buf.area();
        const tui::Rect area = buf.area();
        // The screens called directly get the whole buffer as their area, and the test expects
        // header and footer from them as well. Tabs without a case of their own go through
        // render_app.
        switch (tab) {
            case Tab::Dashboard:
                ui::dashboard::render_dashboard(frame, app, area, {health, interfaces, app.connections.connections()});
                break;
            case Tab::Connections: {
                auto data = ui::connections::copy_connections_data(app);
                // The copied data keeps the app's own traceroute unless the popup is open, when
                // the fixed hops replace it.
                if (popup) data.traceroute = traceroute;
                ui::connections::render_connections(frame, app, area, data);
                break;
            }
            case Tab::Interfaces: ui::interfaces::render_interfaces(frame, app, area, {interfaces}); break;
            case Tab::Stats: {
                auto data = ui::stats::copy_stats_data(app);
                // Everything else stays as copied from the app; only the interface and process
                // figures are replaced by this host's.
                data.interfaces = interfaces;
                data.processes = app.process_bandwidth.processes;
                // Kept in a named local so that it lives until render_stats is done with the
                // records taken from it.
                const auto store = app.packets.packets();
                ui::stats::render_stats(frame, app, area, store.records(), data);
                break;
            }
            case Tab::Topology:
                ui::topology::render_topology(frame, app, area, {app.connections.connections(), health, traceroute});
                break;
            default: render_app(frame, app); break;
        }
        return buf;
    }
};

std::string screen(const tui::Buffer& buf) {
    std::string all;
    // The bar marks where each row ends, so trailing blanks show in a failure message. It also
    // separates the rows: a name broken over two of them is not found by a search in this text.
    for (const auto& row : buf.rows()) all += row + "|\n";
    return all;
}

// The words just before each "…": a cut that took digits or a unit's end away from a number
// reads as another number, so a number ("20", "4000"), a number with a unit's first letters
// ("0.03m", "19 KB/") or such letters after a number ("20 K") before a "…" is a fault. A cut
// address ("10.99.0…"), a name, or a whole figure with more cut after it ("2 KB/s…") is not.
std::vector<std::string> numbers_cut(const std::string& row) {
    static const std::regex pure(R"([+-]?\d+([.,]\d+)?)");
    static const std::regex with_part(R"([+-]?\d+([.,]\d+)?(m|K|M|G|KB/|MB/|GB/|B/))");
    static const std::regex part(R"(K|M|G|KB/|MB/|GB/|B/)");
    std::vector<std::string> found;
    // For each "…" this takes the word that touches it and the one before. In "19 KB/…" the word
    // "KB/" matches part and "19" matches pure, so it is reported; in "2 KB/s…" the word "KB/s"
    // matches no pattern. Offsets are bytes, which is fine here because a blank never occurs
    // inside a UTF-8 sequence.
    for (std::size_t at = row.find("…"); at != std::string::npos; at = row.find("…", at + 1)) {
        std::size_t start = at;
        while (start > 0 && row[start - 1] != ' ') --start;
        const std::string word = row.substr(start, at - start);
        std::size_t before_start = start > 0 ? start - 1 : 0;
        while (before_start > 0 && row[before_start - 1] != ' ') --before_start;
        // Exactly one blank is skipped between the words. Two blanks leave this empty, so a number
        // in a column further left is not joined to the cut letters.
        const std::string before = start > 0 ? row.substr(before_start, start - 1 - before_start) : "";
        // The whole word has to match: "10.99.0" is not a number to these patterns, as they allow
        // one fraction at most. The reported text runs to at + 3 because "…" is three bytes long.
        if (std::regex_match(word, pure) || std::regex_match(word, with_part) ||
            (std::regex_match(word, part) && std::regex_match(before, pure)))
            found.push_back(row.substr(before_start, at + 3 - before_start));
    }
    return found;
}

// One host is drawn in every tab, plus the traceroute popup, at five sizes from 60x20 to 200x50,
// and each frame must pass the same checks. The host is shared, so draw sets the tab and the popup
// anew every time.
TEST(EveryTab, AtEverySizeKeepsHeaderBadgesStatusFiguresAndBorders) {
    BusyHost host;
    App& app = host.app;
    // Matched against the whole row, so the time must be its last eight characters, with two
    // blanks before it.
    const std::regex clock_at_end(".*  \\d\\d:\\d\\d:\\d\\d$");  // at the edge
    struct Shown {
        Tab tab;
        bool popup;
    };
    std::vector<Shown> shown;
    for (std::uint8_t i = 0; i < TAB_COUNT; ++i) shown.push_back({tab_from_index(i), false});
    shown.push_back({Tab::Connections, true});
    for (const auto& [width, height] : {std::pair<std::uint16_t, std::uint16_t>{60, 20}, {80, 24}, {100, 30},
                                        {120, 40}, {200, 50}}) {
        for (const Shown& s : shown) {
            const auto buf = host.draw(s.tab, width, height, s.popup);
            SCOPED_TRACE(::testing::Message() << "tab " << tab_index(s.tab) + 1 << (s.popup ? " with the traceroute"
                                                                                              : "")
                                              << " at " << width << "x" << height << "\n" << screen(buf));
            // The header: the clock whole at its end, both badges, every tab number where a click
            // finds it.
            const std::string header = buf.row(0);
            EXPECT_TRUE(std::regex_match(header, clock_at_end));
            EXPECT_NE(header.find(" ⚠ 2 "), std::string::npos);
            EXPECT_NE(header.find(" FROZEN "), std::string::npos);
            // The same extra spans that the header shows go into tab_at_column, since they affect
            // where the labels stand.
            const auto extra = ui::header_spans(app);
            for (std::uint8_t n = 0; n < TAB_COUNT; ++n) {
                std::optional<std::uint16_t> at;
                for (std::uint16_t x = 0; x < width && !at; ++x) {
                    const auto& cell = buf.cell(x, 0);
                    // The digit alone is not enough: the alert badge holds a 2 and the clock has
                    // digits too. The label colours single out the tab number, and the loop stops
                    // at the first match.
                    if (cell.symbol() == std::to_string(n + 1) &&
                        (cell.fg == app.theme.highlight || cell.fg == app.theme.tab_inactive))
                        at = x;
                }
                // An assertion that ends the test, because the next line dereferences the column.
                ASSERT_TRUE(at.has_value()) << "tab number " << n + 1;
                EXPECT_EQ(ui::chrome::tab_at_column(app, *at, width, extra), n);
            }
            // The status names the bundle somewhere on screen, the header or the footer.
            EXPECT_NE(screen(buf).find(BUNDLE), std::string::npos);
            // Nothing lost characters at an edge without "…", and no number lost digits or its unit.
            EXPECT_EQ(buf.bare_cuts(), 0u);
            // Comparing with an empty list, not just testing for emptiness, makes a failure print
            // the cut figures themselves.
            for (std::uint16_t y = 0; y < height; ++y)
                EXPECT_EQ(numbers_cut(buf.row(y)), std::vector<std::string>{}) << "row " << y;
            // No line runs over a panel's border.
            for (const Panel& p : panels(buf)) {
                for (const std::uint16_t x : {p.left, p.right}) {
                    std::uint16_t y = p.top + 1;
                    while (y < height && symbol(buf, x, y) == "│") ++y;
                    const std::string corner = y < height ? symbol(buf, x, y) : "";
                    // Unlike the small-terminal test, this one accepts a border that runs unbroken
                    // to the last row, as of a panel cut off by the bottom of the frame. The
                    // corner is then an empty string and only y == height holds.
                    EXPECT_TRUE(corner == (x == p.left ? "└" : "┘") || y == height)
                        << "border of the panel at row " << p.top << ", column " << x << " broken at row " << y;
                }
            }
        }
    }
}

}  // namespace
}  // namespace lumacord
