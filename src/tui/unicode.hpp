// The one sanitiser for text that reaches the screen, and grapheme segmentation with display
// widths. Control characters (C0 but TAB, DEL, C1) and bytes that are not UTF-8 become U+FFFD and
// TAB becomes one blank, so no escape sequence from outside data can reach the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumacord::tui {

// Longest grapheme a cell keeps, in bytes.
inline constexpr std::size_t MAX_GRAPHEME_BYTES = 21;
// Combining marks a cell keeps on one base; a cluster with more shows its base alone (stacked
// marks are drawn differently by every terminal and font).
inline constexpr unsigned MAX_COMBINING_MARKS = 3;

namespace detail {
// Decodes the code point at text[i] and advances i, already sanitised: invalid UTF-8 gives U+FFFD
// for one byte, controls give U+FFFD, TAB a blank.
char32_t next_clean_codepoint(std::string_view text, std::size_t& i);
bool grapheme_break(char32_t before, char32_t after, std::int32_t& state);
std::uint8_t char_width(char32_t cp);
std::size_t encode_utf8(char32_t cp, char* out);

// The code point a cluster starting with `cp` shows, and its width. Code points whose width
// terminals disagree on become U+FFFD: unassigned and private-use ones, regional indicators (a
// flag is one or two cells depending on the terminal), and those where utf8proc and the C
// library's table differ (a terminal's table is often older than ours: U+1FAE8 is two cells here
// and none in tmux).
struct ClusterBase {
    char32_t cp;
    std::uint8_t width;
};
ClusterBase cluster_base(char32_t cp);
// True for a combining mark that stays with its base: a non-spacing or enclosing mark of width 0
// in both tables. Everything else inside a cluster (variation selectors, emoji modifiers, ZWJ and
// what it joins, spacing marks, tags) is dropped, so a cell is never wider or narrower on the
// terminal than here.
bool keeps_as_mark(char32_t cp);
}  // namespace detail

// The text with every control and invalid byte replaced (no width mapping: for text stored or
// written to files, not for cells).
std::string sanitize(std::string_view text);

// Calls f(grapheme, width) for each grapheme cluster of the sanitised text, mapped to a form whose
// width every terminal agrees on: the base with at most MAX_COMBINING_MARKS combining marks (see
// detail::cluster_base and detail::keeps_as_mark). `grapheme` is valid only during the call. Width
// is 2 for wide and emoji characters, 0 for a cluster that starts with a zero-width character (a
// combining mark at the very start of the text, a zero-width space), else 1.
template <class F>
void for_each_grapheme(std::string_view text, F&& f) {
    char buf[MAX_GRAPHEME_BYTES];
    std::size_t len = 0;
    std::size_t base_len = 0;
    unsigned marks = 0;
    bool base_only = false;
    std::uint8_t width = 0;
    bool have = false;
    char32_t prev = 0;
    std::int32_t state = 0;
    std::size_t i = 0;
    auto flush = [&] { f(std::string_view(buf, marks > MAX_COMBINING_MARKS ? base_len : len), width); };
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t cp;
        if (b >= 0x20 && b < 0x7f) {
            cp = b;
            ++i;
        } else {
            cp = detail::next_clean_codepoint(text, i);
        }
        if (have) {
            bool brk;
            if (cp < 0x80 && prev < 0x80) {  // two printable ASCII characters always split
                brk = true;
                state = 0;
            } else {
                brk = detail::grapheme_break(prev, cp, state);
            }
            if (brk) {
                flush();
                len = 0;
            }
        }
        if (len == 0) {
            marks = 0;
            if (cp < 0x80) {
                buf[len++] = static_cast<char>(cp);
                width = 1;
                base_only = false;
            } else {
                const auto base = detail::cluster_base(cp);
                len = detail::encode_utf8(base.cp, buf);
                width = base.width;
                base_only = base.cp != cp;
            }
            base_len = len;
        } else if (!base_only && cp >= 0x80 && detail::keeps_as_mark(cp)) {
            ++marks;
            char tmp[4];
            const std::size_t n = detail::encode_utf8(cp, tmp);
            if (len + n <= MAX_GRAPHEME_BYTES) {
                for (std::size_t k = 0; k < n; ++k) buf[len++] = tmp[k];
            }
        }
        have = true;
        prev = cp;
    }
    if (have) flush();
}

// Display width of the sanitised text in cells.
std::size_t text_width(std::string_view text);

}  // namespace lumacord::tui
