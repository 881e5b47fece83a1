// The one sanitiser for text that reaches the screen, and grapheme segmentation with display
// widths. Control characters (C0 but TAB, DEL, C1) and bytes that are not UTF-8 become U+FFFD and
// TAB becomes one blank, so no escape sequence from outside data can reach the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumacord::tui {

// Longest grapheme a cell keeps, in bytes; longer clusters keep their first code points only.
inline constexpr std::size_t MAX_GRAPHEME_BYTES = 21;

namespace detail {
// Decodes the code point at text[i] and advances i, already sanitised: invalid UTF-8 gives U+FFFD
// for one byte, controls give U+FFFD, TAB a blank.
char32_t next_clean_codepoint(std::string_view text, std::size_t& i);
bool grapheme_break(char32_t before, char32_t after, std::int32_t& state);
std::uint8_t char_width(char32_t cp);
std::size_t encode_utf8(char32_t cp, char* out);
}  // namespace detail

// The text with every replacement applied.
std::string sanitize(std::string_view text);

// Calls f(grapheme, width) for each grapheme cluster of the sanitised text. `grapheme` is valid only
// during the call. Width is that of the cluster's first code point: 2 for wide and emoji
// characters, 0 for a cluster that starts with a zero-width character (a combining mark at the very
// start of the text, a zero-width space), else 1.
template <class F>
void for_each_grapheme(std::string_view text, F&& f) {
    char buf[MAX_GRAPHEME_BYTES];
    std::size_t len = 0;
    std::uint8_t width = 0;
    bool have = false;
    char32_t prev = 0;
    std::int32_t state = 0;
    std::size_t i = 0;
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
                f(std::string_view(buf, len), width);
                len = 0;
            }
        }
        if (cp < 0x80) {
            if (len == 0) width = 1;
            if (len < MAX_GRAPHEME_BYTES) buf[len++] = static_cast<char>(cp);
        } else {
            if (len == 0) width = detail::char_width(cp);
            char tmp[4];
            std::size_t n = detail::encode_utf8(cp, tmp);
            if (len + n <= MAX_GRAPHEME_BYTES) {
                for (std::size_t k = 0; k < n; ++k) buf[len++] = tmp[k];
            }
        }
        have = true;
        prev = cp;
    }
    if (have) f(std::string_view(buf, len), width);
}

// Display width of the sanitised text in cells.
std::size_t text_width(std::string_view text);

}  // namespace lumacord::tui
