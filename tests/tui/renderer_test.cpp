#include "tui/renderer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/paragraph.hpp"

using namespace lumacord;
using namespace lumacord::tui;

namespace {

const std::string BEGIN = "\x1b[?2026h";
const std::string END = "\x1b[?2026l";
const std::string CLEAR = "\x1b[0m\x1b[2J";
const std::string HIDE = "\x1b[?25l";

struct Capture {
    std::vector<std::string> writes;
    bool fail = false;
    Renderer renderer{[this](std::string_view bytes) -> Result<void> {
        if (fail) return fail_error();
        writes.emplace_back(bytes);
        return {};
    }};
    static Error fail_error() { return lumacord::fail("write to terminal failed: EIO"); }
};

}  // namespace

TEST(Renderer, FirstFrameDrawsEverythingInOneWrite) {
    Capture c;
    auto r = c.renderer.draw(Size{4, 2}, [](Frame& f) {
        f.buffer().set_string(0, 0, "a", fg(colors::Red));
        f.buffer().set_string(1, 0, "b", fg(Color::rgb(1, 2, 3)).add(Modifier::Bold));
        f.buffer().set_string(2, 0, "c", {});
        f.buffer().set_string(1, 1, "d", bg(colors::LightBlue));
    });
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(c.writes.size(), 1u);
    EXPECT_EQ(c.writes[0], BEGIN + CLEAR +
                               "\x1b[1;1H\x1b[31ma"
                               "\x1b[1;38;2;1;2;3mb"
                               "\x1b[22;39mc"
                               "\x1b[2;2H\x1b[104md"
                               "\x1b[0m" +
                               HIDE + END);
    EXPECT_EQ(c.renderer.last_frame_bytes(), c.writes[0].size());
}

TEST(Renderer, UnchangedFrameWritesOnlyTheWrapperAndChangesOnlyTheirCells) {
    Capture c;
    auto scene = [](std::string_view second) {
        return [second](Frame& f) {
            f.buffer().set_string(0, 0, "hello", {});
            f.buffer().set_string(0, 1, second, {});
        };
    };
    ASSERT_TRUE(c.renderer.draw(Size{8, 3}, scene("world")).ok());
    ASSERT_TRUE(c.renderer.draw(Size{8, 3}, scene("world")).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + END);
    ASSERT_TRUE(c.renderer.draw(Size{8, 3}, scene("wOrlD")).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + "\x1b[2;2HO\x1b[2;5HD" + END);
    EXPECT_EQ(c.writes.size(), 3u);
}

TEST(Renderer, ColourAndModifierCodes) {
    struct Case {
        Style style;
        std::string sgr;
    };
    const std::vector<Case> cases = {
        {fg(colors::Black), "\x1b[30m"},
        {fg(colors::Gray), "\x1b[37m"},
        {fg(colors::DarkGray), "\x1b[90m"},
        {fg(colors::White), "\x1b[97m"},
        {bg(colors::Green), "\x1b[42m"},
        {bg(colors::LightGreen), "\x1b[102m"},
        {fg(Color::indexed(200)), "\x1b[38;5;200m"},
        {bg(Color::indexed(7)), "\x1b[48;5;7m"},
        {bg(Color::rgb(255, 0, 16)), "\x1b[48;2;255;0;16m"},
        {Style{}.add(Modifier::Dim | Modifier::Italic | Modifier::Underlined | Modifier::Reversed), "\x1b[2;3;4;7m"},
    };
    for (const auto& cs : cases) {
        Capture c;
        ASSERT_TRUE(c.renderer.draw(Size{1, 1}, [&](Frame& f) { f.buffer().set_string(0, 0, "x", cs.style); }).ok());
        EXPECT_EQ(c.writes[0], BEGIN + CLEAR + "\x1b[1;1H" + cs.sgr + "x\x1b[0m" + HIDE + END) << cs.sgr.substr(1);
    }
    // Dropping bold but keeping dim: 22 clears both, so dim is set again.
    Capture c;
    ASSERT_TRUE(c.renderer.draw(Size{2, 1}, [](Frame& f) {
        f.buffer().set_string(0, 0, "a", Style{}.add(Modifier::Bold | Modifier::Dim));
        f.buffer().set_string(1, 0, "b", Style{}.add(Modifier::Dim));
    }).ok());
    EXPECT_EQ(c.writes[0], BEGIN + CLEAR + "\x1b[1;1H\x1b[1;2ma\x1b[22;2mb\x1b[0m" + HIDE + END);
}

TEST(Renderer, ResizeRedrawsEverything) {
    Capture c;
    auto scene = [](Frame& f) { f.buffer().set_string(0, 0, "ab", {}); };
    ASSERT_TRUE(c.renderer.draw(Size{3, 1}, scene).ok());
    ASSERT_TRUE(c.renderer.draw(Size{4, 2}, scene).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + CLEAR + "\x1b[1;1Hab" + HIDE + END);
    ASSERT_TRUE(c.renderer.draw(Size{4, 2}, scene).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + END);
    c.renderer.invalidate();
    ASSERT_TRUE(c.renderer.draw(Size{4, 2}, scene).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + CLEAR + "\x1b[1;1Hab" + HIDE + END);
}

TEST(Renderer, WideGraphemesSkipTheCoveredCellAndRedrawWhenReplaced) {
    Capture c;
    ASSERT_TRUE(c.renderer.draw(Size{4, 1}, [](Frame& f) { f.buffer().set_string(0, 0, "\xe4\xb8\xad" "z", {}); }).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + CLEAR + "\x1b[1;1H\xe4\xb8\xadz" + HIDE + END);
    // The wide grapheme becomes two narrow ones: both cells are written.
    ASSERT_TRUE(c.renderer.draw(Size{4, 1}, [](Frame& f) { f.buffer().set_string(0, 0, "xyz", {}); }).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + "\x1b[1;1Hxy" + END);
}

TEST(Renderer, TextFromOutsideNeverReachesTheTerminalAsControls) {
    Capture c;
    const std::string hostile = "\x1b[2J\x1b]0;owned\x07 a\rb \xc2\x9b" "31m";
    ASSERT_TRUE(c.renderer.draw(Size{40, 2}, [](Frame&) {}).ok());
    ASSERT_TRUE(c.renderer.draw(Size{40, 2}, [&](Frame& f) {
        f.render_widget(Paragraph(Text(hostile)), f.area());
    }).ok());
    std::string body = c.writes.back();
    ASSERT_EQ(body.substr(0, BEGIN.size()), BEGIN);
    body = body.substr(BEGIN.size(), body.size() - BEGIN.size() - END.size());
    EXPECT_EQ(body.find("[2J"), body.find("\xef\xbf\xbd[2J") + 3) << "only the shown text [2J, after U+FFFD";
    EXPECT_EQ(body.find("\x1b]"), std::string::npos);
    EXPECT_EQ(body.find('\x07'), std::string::npos);
    EXPECT_EQ(body.find('\r'), std::string::npos);
    EXPECT_EQ(body.find("\xc2\x9b"), std::string::npos);
    // The only ESC bytes left are the renderer's own cursor moves.
    for (std::size_t p = body.find('\x1b'); p != std::string::npos; p = body.find('\x1b', p + 1))
        EXPECT_EQ(body.substr(p, 2), "\x1b[") << body;
    EXPECT_EQ(c.renderer.screen().row(0).substr(0, 3), "\xef\xbf\xbd");
}

TEST(Renderer, FailedWriteIsReportedAndTheNextFrameRedrawsEverything) {
    Capture c;
    auto scene = [](Frame& f) { f.buffer().set_string(0, 0, "ab", {}); };
    ASSERT_TRUE(c.renderer.draw(Size{2, 1}, scene).ok());
    c.fail = true;
    auto r = c.renderer.draw(Size{2, 1}, [](Frame& f) { f.buffer().set_string(0, 0, "xy", {}); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "write to terminal failed: EIO");
    c.fail = false;
    ASSERT_TRUE(c.renderer.draw(Size{2, 1}, scene).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + CLEAR + "\x1b[1;1Hab" + HIDE + END);
}

TEST(Renderer, CursorIsShownWhereTheFramePutsIt) {
    Capture c;
    auto with_cursor = [](Frame& f) {
        f.buffer().set_string(0, 0, "ab", {});
        f.set_cursor_position({1, 1});
    };
    ASSERT_TRUE(c.renderer.draw(Size{3, 2}, with_cursor).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + CLEAR + "\x1b[1;1Hab\x1b[2;2H\x1b[?25h" + END);
    ASSERT_TRUE(c.renderer.draw(Size{3, 2}, with_cursor).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + END);
    ASSERT_TRUE(c.renderer.draw(Size{3, 2}, [](Frame& f) { f.buffer().set_string(0, 0, "ab", {}); }).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + HIDE + END);
}
