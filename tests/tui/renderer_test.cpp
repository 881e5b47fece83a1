/*
 * Compares the exact bytes a Renderer sends for a frame with the escape sequences expected, then
 * replays whole frames through a small model terminal to see in which column the cells land. A
 * test draws through a Capture, whose sink stores a successful write as one string, and reads the
 * newest with writes.back(). A draw sends the difference from the frame before it, so the order of
 * draws inside a test matters: the first one on a Capture is a full redraw and later ones are
 * short.
 */
#include "tui/renderer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include <locale.h>
#include <wchar.h>

#include "tui/paragraph.hpp"

using namespace lumacord;
using namespace lumacord::tui;

namespace {

// Mode 2026 is synchronized output, which lets a terminal that supports it show the frame in one
// step, and mode 7 is autowrap. END undoes the two in reverse order, so wrapping is back on before
// the update is released.
const std::string BEGIN = "\x1b[?2026h\x1b[?7l";
const std::string END = "\x1b[?7h\x1b[?2026l";
const std::string CLEAR = "\x1b[0m\x1b[2J";
const std::string HIDE = "\x1b[?25l";

// The sink lambda holds a pointer to this Capture, so the object must stay where it was built: the
// renderer in a copy would still write into the original.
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
    // Styles are sent as changes from the cell before: b adds bold and a new foreground, and c
    // needs 22 and 39 to drop them again. Neighbouring cells need no cursor move, while d at (1,
    // 1) gets the one-based row and column 2;2. Blank cells are not sent, as the clear already
    // left them empty.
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
    // world and wOrlD differ at indexes 1 and 4 of the second row, hence columns 2 and 5 of row 2.
    // The equal letters between are jumped over with a cursor move instead of being sent again.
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
    // The wide character fills columns 1 and 2, and z gets an explicit move to column 3, so its
    // place does not depend on how far the terminal advanced.
    EXPECT_EQ(c.writes.back(), BEGIN + CLEAR + "\x1b[1;1H\xe4\xb8\xad\x1b[1;3Hz" + HIDE + END);
    // The wide grapheme becomes two narrow ones: both cells are written.
    ASSERT_TRUE(c.renderer.draw(Size{4, 1}, [](Frame& f) { f.buffer().set_string(0, 0, "xyz", {}); }).ok());
    EXPECT_EQ(c.writes.back(), BEGIN + "\x1b[1;1Hxy" + END);
}

TEST(Renderer, TextFromOutsideNeverReachesTheTerminalAsControls) {
    Capture c;
    const std::string hostile = "\x1b[2J\x1b]0;owned\x07 a\rb \xc2\x9b" "31m";
    // The empty first frame uses up the full redraw, whose own clear sequence would otherwise be
    // found by the search for [2J below.
    ASSERT_TRUE(c.renderer.draw(Size{40, 2}, [](Frame&) {}).ok());
    ASSERT_TRUE(c.renderer.draw(Size{40, 2}, [&](Frame& f) {
        f.render_widget(Paragraph(Text(hostile)), f.area());
    }).ok());
    std::string body = c.writes.back();
    ASSERT_EQ(body.substr(0, BEGIN.size()), BEGIN);
    body = body.substr(BEGIN.size(), body.size() - BEGIN.size() - END.size());
    // The offset is 9 because U+FFFD takes three bytes and the cursor move to column 2 after it
    // takes six. The [2J found is therefore plain text in the cells that follow the replaced ESC.
    EXPECT_EQ(body.find("[2J"), body.find("\xef\xbf\xbd\x1b[1;2H[2J") + 9) << "only the shown text [2J, after U+FFFD";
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
    // This scene equals the last frame that was written, so a plain diff would be the empty
    // wrapper. The full redraw shows that the failure made the renderer forget the screen, since a
    // failed write may have left part of a frame on the terminal.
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

namespace {

// A terminal that, like tmux, gives every code point its own C-library width and joins
// zero-width ones to the cell before: enough to see where each cell of a frame really lands.
struct SumOfWidthsTerminal {
    std::vector<std::string> rows;
    std::uint16_t width;
    bool scrolled = false;

    SumOfWidthsTerminal(Size size, std::vector<wchar_t> drawn_wide = {})
        : rows(size.height, std::string(size.width, ' ')), width(size.width), wide(std::move(drawn_wide)) {
        cells.assign(size.height, std::vector<std::string>(size.width, " "));
    }
    // Indexed by row, then column. A cell holds the text that starts in it with any marks joined
    // on, or an empty string when the wide character to its left covers it.
    std::vector<std::vector<std::string>> cells;
    // Symbols this terminal draws two columns wide whatever wcwidth says, as terminals that give
    // text-presentation emoji (⏸, ⚠) or ambiguous-width symbols two columns do.
    std::vector<wchar_t> wide;

    // Each call starts at the top-left with autowrap on, while cells and scrolled carry over from
    // earlier calls. Cursor moves and mode 7 are acted on; other sequences, the clear included,
    // are skipped, so the tests feed one full frame to a new terminal.
    void feed(std::string_view bytes) {
        // mbtowc and wcwidth depend on the locale, so the decoding runs under C.UTF-8. uselocale
        // switches the calling thread alone, and the locale object is made once and kept.
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        const locale_t before = uselocale(utf8);
        std::size_t x = 0, y = 0, last_x = 0;
        bool autowrap = true;
        for (std::size_t i = 0; i < bytes.size();) {
            if (bytes[i] == '\x1b') {
                // The search starts after ESC and [ and stops at the final byte: ESC[2;5H gives
                // the parameters 2;5 and moves to row index 1, column index 4.
                const std::size_t end = bytes.find_first_of("HJmlh", i + 2);
                const std::string params(bytes.substr(i + 2, end - i - 2));
                if (bytes[end] == 'H') {
                    const auto semi = params.find(';');
                    y = std::stoul(params.substr(0, semi)) - 1;
                    x = std::stoul(params.substr(semi + 1)) - 1;
                } else if (params == "?7") {
                    autowrap = bytes[end] == 'h';
                }
                i = end + 1;
                continue;
            }
            wchar_t wc = 0;
            const int n = std::mbtowc(&wc, bytes.data() + i, bytes.size() - i);
            ASSERT_GT(n, 0);
            const std::string text(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
            // A listed symbol is two columns wide whatever the C library says. wcwidth gives -1
            // for a character it cannot print, which is raised to 0 and so joins the cell before.
            const int w = std::find(wide.begin(), wide.end(), wc) != wide.end() ? 2 : std::max(wcwidth(wc), 0);
            if (w == 0) {
                cells[y][last_x] += text;
                continue;
            }
            // A character that would pass the right edge is pulled back against it: with width 4,
            // a two-column one at x 3 is drawn at x 2. Wrapping is not drawn, but with autowrap on
            // in the last row it is recorded as a scroll.
            if (x + static_cast<std::size_t>(w) > width) {
                if (autowrap) scrolled = scrolled || y + 1 == cells.size();
                x = width - static_cast<std::size_t>(w);
            }
            cells[y][x] = text;
            for (int k = 1; k < w; ++k) cells[y][x + static_cast<std::size_t>(k)] = "";
            last_x = x;
            x += static_cast<std::size_t>(w);
        }
        uselocale(before);
    }
};

}  // namespace

// Every hostile cluster measured in tmux, in a row and in the bottom-right corner: each cell
// after it still starts in its own column, and nothing scrolls.
TEST(Renderer, GraphemesOfDisputedWidthNeverShiftTheCellsAfterThem) {
    const std::vector<std::string> hostile = {
        "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8",          // flag
        "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",          // skin-toned thumb
        "\xe0\xa4\x95\xe0\xa4\x83",                  // ka with visarga
        "a\xe3\x80\xae\xe3\x80\xae\xe3\x80\xae\xe3\x80\xae\xe3\x80\xae\xe3\x80\xae",
        "a\xef\xbe\x9e\xef\xbe\x9e\xef\xbe\x9e\xef\xbe\x9e\xef\xbe\x9e\xef\xbe\x9e",
        "\xf0\x9f\xab\xa8",                          // U+1FAE8
        "\xcd\xb8",                                  // unassigned U+0378
        "x\xe2\x80\x8d",                             // trailing ZWJ
        "\xe2\x9d\xa4\xef\xb8\x8f",                  // heart with VS16
        "\xe4\xb8\xad",                              // plain wide
        "\xe2\x94\x80",                              // box drawing
    };
    for (const Size size : {Size{90, 24}, Size{200, 50}}) {
        for (const auto& h : hostile) {
            Capture c;
            ASSERT_TRUE(c.renderer.draw(size, [&](Frame& f) {
                auto& buf = f.buffer();
                for (std::uint16_t y = 0; y < size.height; ++y) {
                    // set_string returns the column after the text it wrote, which places the next
                    // string. The loop asks for three free columns: up to two for the cluster and
                    // one for the bar.
                    std::uint16_t x = buf.set_string(0, y, "|", {});
                    while (x + 3 <= size.width) x = buf.set_string(buf.set_string(x, y, h, {}), y, "|", {});
                }
                // The bottom-right cell holds the cluster too.
                buf.set_string(static_cast<std::uint16_t>(size.width - 1), static_cast<std::uint16_t>(size.height - 1), h, {});
            }).ok());
            SumOfWidthsTerminal term(size);
            term.feed(c.writes.back());
            EXPECT_FALSE(term.scrolled) << h;
            const Buffer& screen = c.renderer.screen();
            for (std::uint16_t y = 0; y < size.height; ++y) {
                for (std::uint16_t x = 0; x < size.width; ++x) {
                    const std::string_view symbol = screen.cell(x, y).symbol();
                    // Just the bars are compared: the terminal may show a cluster in its own way,
                    // but the bar after it must be in the column the buffer gave it.
                    if (symbol == "|") {
                        EXPECT_EQ(term.cells[y][x], "|") << h << " at " << x << "," << y;
                    }
                }
            }
        }
    }
}

// A header as a terminal that draws ◉, ⏸ and ⚠ two columns wide shows it: every cell after
// them, the clock up to the last column included, stays in its own column.
TEST(Renderer, SymbolsSomeTerminalsDrawWideNeverMoveTheRestOfTheRow) {
    const std::string header = "◉ LumaCord [1] Dashboard │ [2] │ [3] ⏸ PAUSED  ⚠ 2   12:34:56";
    // The row is exactly as wide as the text, which puts the last digit of the clock in the last
    // column.
    const Size size{static_cast<std::uint16_t>(text_width(header)), 1};
    Capture c;
    ASSERT_TRUE(c.renderer.draw(size, [&](Frame& f) { f.buffer().set_string(0, 0, header, {}); }).ok());
    SumOfWidthsTerminal term(size, {L'\u25C9', L'\u23F8', L'\u26A0'});
    term.feed(c.writes.back());
    const Buffer& screen = c.renderer.screen();
    for (std::uint16_t x = 0; x < size.width; ++x) {
        const std::string_view symbol = screen.cell(x, 0).symbol();
        if (symbol.size() == 1 && symbol != " ") {
            EXPECT_EQ(term.cells[0][x], symbol) << "column " << x;
        }
    }
    EXPECT_EQ(term.cells[0][size.width - 1], "6");
}

TEST(Renderer, AutowrapIsOffWhileAFrameIsWritten) {
    Capture c;
    ASSERT_TRUE(c.renderer.draw(Size{3, 2}, [](Frame& f) { f.buffer().set_string(2, 1, "\xe2\x94\x80", {}); }).ok());
    const std::string& out = c.writes.back();
    // ESC[?7l is five bytes long and ends BEGIN, so autowrap goes off before the first cell is
    // written.
    EXPECT_EQ(out.find("\x1b[?7l"), BEGIN.size() - 5);
    EXPECT_EQ(out.rfind("\x1b[?7h"), out.size() - END.size());
}
