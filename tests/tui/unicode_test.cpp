/*
 * Checks how text is made fit for terminal cells: sanitize replaces controls and broken UTF-8,
 * for_each_grapheme splits text into clusters with a width each, and text_width gives the columns
 * they take together. The tables hold inputs beside the exact output bytes. The graphemes helper
 * collects the callback's results and ties the functions together: for the first table its joined
 * text must equal what sanitize gives, and for the last one the cluster widths must add up to
 * text_width.
 */
#include "tui/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lumacord::tui;

namespace {
const std::string R = "\xef\xbf\xbd";  // U+FFFD

// Each view is copied into a string of its own, so the result does not depend on how long the
// callback's argument stays valid.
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
    // Invalid UTF-8 gives one U+FFFD for each byte: the three bytes of the surrogate become three.
    // A C1 control is two valid bytes but one character and becomes one. The NUL case passes the
    // length 5, since a string built from the literal alone would end at the NUL.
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
    // The U+FFFD that replaces ESC serves as a base for the mark, so the cluster is one column
    // wide, unlike the leading mark above.
    EXPECT_EQ(graphemes("\x1b\xcc\x81"), (G{{R + "\xcc\x81", 1}}));                   // a mark after a control
    EXPECT_EQ(text_width("a\xe4\xb8\xad" "e\xcc\x81\xf0\x9f\x98\x80"), 6u);
}

// Clusters whose width terminals disagree on (measured in tmux, here/terminal: a flag 1/2, a
// skin-toned thumb 2/4, "a" with six U+302E 1/13) become a form of one agreed width.
TEST(Graphemes, ClustersOfDisputedWidthGetAnAgreedForm) {
    using G = std::vector<std::pair<std::string, int>>;
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string acute = "\xcc\x81";
    struct Case {
        const char* name;
        std::string in;
        G out;
    };
    // Where the base character has an agreed width it stays and the disputed part after it is
    // dropped; a flag, an unassigned or a private-use character becomes U+FFFD of width 1.
    // Ordinary accents are kept in small numbers: three stay on e, while twenty on a are all
    // dropped.
    const std::vector<Case> cases = {
        {"flag", "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8", {{R, 1}}},
        {"twenty-one flags", repeat("\xf0\x9f\x87\xba\xf0\x9f\x87\xb8", 21).substr(0, 16), {{R, 1}, {R, 1}}},
        {"skin tone modifier", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", {{"\xf0\x9f\x91\x8d", 2}}},
        {"zwj family", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",
         {{"\xf0\x9f\x91\xa8", 2}}},
        {"trailing zwj does not join the next cell", "x\xe2\x80\x8dy", {{"x", 1}, {"y", 1}}},
        {"variation selector", "\xe2\x9d\xa4\xef\xb8\x8f", {{"\xe2\x9d\xa4", 1}}},
        {"spacing mark", "\xe0\xa4\x95\xe0\xa4\x83", {{"\xe0\xa4\x95", 1}}},
        {"wide marks", "a" + repeat("\xe3\x80\xae", 6), {{"a", 1}}},
        {"halfwidth voiced marks", "a" + repeat("\xef\xbe\x9e", 6), {{"a", 1}}},
        {"newer than the terminal's table", "\xf0\x9f\xab\xa8", {{R, 1}}},
        {"unassigned", "\xcd\xb8", {{R, 1}}},
        {"private use", "\xee\x80\x80", {{R, 1}}},
        {"conjoining jamo", "\xe1\x84\x80\xe1\x85\xa1", {{"\xe1\x84\x80", 2}}},
        {"a few marks stay", "e" + repeat(acute, 3), {{"e" + repeat(acute, 3), 1}}},
        {"more marks leave the base alone", "a" + repeat(acute, 20) + "b", {{"a", 1}, {"b", 1}}},
        {"plain text untouched", "caf\xc3\xa9 \xe4\xb8\xad", {{"c", 1}, {"a", 1}, {"f", 1}, {"\xc3\xa9", 1}, {" ", 1},
                                                                {"\xe4\xb8\xad", 2}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graphemes(c.in), c.out) << c.name;
        // The total comes from the expected clusters, so text_width must measure the rewritten
        // form, not the input: the family of three emoji counts 2, not 6.
        std::size_t width = 0;
        for (const auto& [g, w] : c.out) width += static_cast<std::size_t>(w);
        EXPECT_EQ(text_width(c.in), width) << c.name;
    }
}
