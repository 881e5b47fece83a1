#include "tui/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lumacord::tui;

namespace {
const std::string R = "\xef\xbf\xbd";  // U+FFFD

std::vector<std::pair<std::string, int>> graphemes(std::string_view text) {
    std::vector<std::pair<std::string, int>> out;
    for_each_grapheme(text, [&](std::string_view g, std::uint8_t w) { out.emplace_back(std::string(g), w); });
    return out;
}
}  // namespace

TEST(Sanitize, ReplacesControlsAndInvalidBytes) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"clear screen", "\x1b[2J", R + "[2J"},
        {"osc title ending in bel", "\x1b]0;pwned\x07ok", R + "]0;pwned" + R + "ok"},
        {"bare cr", "abc\rdef", "abc" + R + "def"},
        {"c1 csi", "\xc2\x9b" "31m", R + "31m"},
        {"c1 bounds", "\xc2\x80\xc2\x9f\xc2\xa0", R + R + "\xc2\xa0"},
        {"del and nul", std::string("a\x7f" "b\0c", 5), "a" + R + "b" + R + "c"},
        {"tab is one blank", "a\tb", "a b"},
        {"lf", "a\nb", "a" + R + "b"},
        {"lone continuation byte", "a\x80z", "a" + R + "z"},
        {"truncated sequence", "a\xe2\x9c", "a" + R + R},
        {"overlong slash", "\xc0\xaf", R + R},
        {"surrogate", "\xed\xa0\x80", R + R + R},
        {"beyond u+10ffff", "\xf4\x90\x80\x80", R + R + R + R},
        {"valid text untouched", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xe4\xb8\xad",
         "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xe4\xb8\xad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize(c.in), c.out) << c.name;
        // The grapheme path used for cells gives the same text.
        std::string joined;
        for (auto& [g, w] : graphemes(c.in)) joined += g;
        EXPECT_EQ(joined, c.out) << c.name;
    }
}

TEST(Graphemes, WidthsAndClusters) {
    using G = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(graphemes("ab"), (G{{"a", 1}, {"b", 1}}));
    EXPECT_EQ(graphemes("\xe4\xb8\xad"), (G{{"\xe4\xb8\xad", 2}}));                  // CJK
    EXPECT_EQ(graphemes("\xf0\x9f\x98\x80"), (G{{"\xf0\x9f\x98\x80", 2}}));          // emoji
    EXPECT_EQ(graphemes("e\xcc\x81x"), (G{{"e\xcc\x81", 1}, {"x", 1}}));              // combining acute joins e
    EXPECT_EQ(graphemes("\xcc\x81" "a"), (G{{"\xcc\x81", 0}, {"a", 1}}));             // leading mark: width 0
    EXPECT_EQ(graphemes("\x1b\xcc\x81"), (G{{R + "\xcc\x81", 1}}));                   // a mark after a control
    EXPECT_EQ(text_width("a\xe4\xb8\xad" "e\xcc\x81\xf0\x9f\x98\x80"), 6u);
    // A cluster longer than a cell holds keeps its leading code points.
    std::string many = "a";
    for (int i = 0; i < 20; ++i) many += "\xcc\x81";
    auto g = graphemes(many);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_LE(g[0].first.size(), MAX_GRAPHEME_BYTES);
    EXPECT_EQ(g[0].first.substr(0, 3), "a\xcc\x81");
}
