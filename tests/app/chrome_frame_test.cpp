// The chrome as a whole frame draws it: a click on the header opens the tab whose label is drawn
// under the pointer, and on a small terminal every tab keeps its way to help and out, and its
// titles and text inside their panels.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../ui/screen_text.hpp"
#include "app.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"
#include "tui/unicode.hpp"

namespace lumacord {
namespace {

using collectors::connections::Connection;
using collectors::incident::RecorderState;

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
    const auto in_label = [&](std::uint16_t at) {
        const auto fg = buf.cell(at, 0).fg;
        return fg == theme.highlight || fg == theme.tab_inactive;
    };
    if (!in_label(x)) return std::nullopt;
    std::uint16_t start = x;
    while (start > 0 && in_label(start - 1)) --start;
    EXPECT_EQ(symbol(buf, start, 0), "[") << "label at column " << start;
    return static_cast<std::uint8_t>(symbol(buf, start + 1, 0)[0] - '1');
}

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
            app.recorder.state = RecorderState::Frozen;
            app.set_status("Incident bundle saved to /root/lumacord_incident_20261216_225658");
        }
        for (const std::uint16_t width : {80, 120, 200}) {
            for (std::uint8_t tab = 0; tab < 8; ++tab) {
                app.current_tab = tab_from_index(tab);
                const auto buf = draw(app, width, 40);
                SCOPED_TRACE(::testing::Message() << v.name << ", tab " << tab + 1 << " at " << width << ": "
                                                << buf.row(0));
                int labels_seen = 0;
                for (std::uint16_t x = 0; x < width; ++x) {
                    const auto drawn = label_under(buf, app.theme, x);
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
    return static_cast<std::uint16_t>(tui::text_width(row.substr(0, at)));
}

// Runs of a block's top border between its corners: the border "─" apart, the titles.
std::vector<std::string> title_runs(const tui::Buffer& buf, std::uint16_t y, std::uint16_t from, std::uint16_t to) {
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
    if (!run.empty()) runs.push_back(run);
    return runs;
}

struct Panel {
    std::uint16_t left, right, top;
};

// The bordered blocks of a frame: a "┌" with its "┐" on the same row.
std::vector<Panel> panels(const tui::Buffer& buf) {
    std::vector<Panel> out;
    for (std::uint16_t y = 0; y < buf.area().height; ++y)
        for (std::uint16_t x = 0; x < buf.area().width; ++x) {
            if (symbol(buf, x, y) != "┌") continue;
            for (std::uint16_t r = x + 1; r < buf.area().width; ++r)
                if (symbol(buf, r, y) == "┐") {
                    out.push_back({x, r, y});
                    break;
                }
        }
    return out;
}

TEST(SmallTerminal, EveryTabKeepsHelpAndQuitAndItsTitlesAndTextInsideItsPanels) {
    LumacordConfig config;
    config.insights_enabled = true;
    App app = App::for_tests(config);
    add_connections(app, 22);
    app.connection_filter = "client";
    for (std::uint8_t tab = 0; tab < TAB_COUNT; ++tab) {
        app.current_tab = tab_from_index(tab);
        const auto wide = draw(app, 250, 60);
        const auto buf = draw(app, 80, 24);
        SCOPED_TRACE(::testing::Message() << "tab " << tab + 1 << "\n" << [&] {
            std::string all;
            for (const auto& row : buf.rows()) all += row + "\n";
            return all;
        }());

        const std::string footer = buf.row(22);
        EXPECT_NE(footer.find("q:Quit"), std::string::npos) << footer;
        EXPECT_NE(footer.find("?:Help"), std::string::npos) << footer;

        // Right titles as the wide frame draws them whole.
        std::vector<std::string> whole;
        for (const Panel& p : panels(wide)) {
            const auto runs = title_runs(wide, p.top, p.left + 1, p.right);
            if (runs.size() == 2) whole.push_back(runs[1]);
        }
        for (const Panel& p : panels(buf)) {
            const auto runs = title_runs(buf, p.top, p.left + 1, p.right);
            EXPECT_LE(runs.size(), 2u) << "row " << p.top;
            // A right title stands after a run of border: whole, or cut with "…".
            if (runs.size() == 2 && !runs[1].ends_with("…")) {
                EXPECT_NE(std::find(whole.begin(), whole.end(), runs[1]), whole.end())
                    << "row " << p.top << ": '" << runs[1] << "'";
            }
            // Nothing is written over the side borders down to the bottom corners.
            for (const std::uint16_t x : {p.left, p.right}) {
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
            const std::string next = symbol(buf, static_cast<std::uint16_t>(*at + 17), y);
            EXPECT_TRUE(next == "─" || next == "┐" || next == " ") << buf.row(y);  // a right title starts with a blank
            return;
        }
    }
    ADD_FAILURE() << "no TOP CONNECTIONS panel";
}

}  // namespace
}  // namespace lumacord
