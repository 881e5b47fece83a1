// UTF-8 decoding with replacement, and the utf8proc calls behind grapheme segmentation and widths.
#include "tui/unicode.hpp"

#include <optional>

#include <locale.h>
#include <utf8proc.h>
#include <wchar.h>

namespace lumacord::tui {

namespace detail {

namespace {
// Turns raw bytes into sanitised code points and settles what a grapheme cluster may show and how
// many cells it takes. The template for_each_grapheme drives the detail functions: it decodes a
// code point, asks whether a cluster ends, then takes a base or tests a mark, and encodes what
// stays. sanitize needs just the decoder and encoder, while text_width adds up the widths
// for_each_grapheme reports. The break state belongs to the caller; the one thing kept here
// between calls is libc_width's locale.
constexpr char32_t REPLACEMENT = 0xFFFD;

char32_t clean(char32_t cp) {
    if (cp == '\t') return ' ';
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) return REPLACEMENT;
    return cp;
}
}  // namespace

// Needs i < text.size(). Each path advances i by at least one byte, so callers' loops end. A
// failed sequence consumes its first byte alone, so e2 followed by "A" gives U+FFFD and then "A".
char32_t next_clean_codepoint(std::string_view text, std::size_t& i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        ++i;
        return clean(b);
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // c0 and c1 could start only overlong forms and f5 upwards only values past U+10FFFF, so they
    // fall to the last branch together with stray continuation bytes.
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2, cp = b & 0x1f, min = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3, cp = b & 0x0f, min = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        ++i;
        return REPLACEMENT;
    }
    if (i + len > text.size()) {
        ++i;
        return REPLACEMENT;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xc0) != 0x80) {
            ++i;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (c & 0x3f);
    }
    // `min` rejects overlong forms: e0 80 af decodes to 0x2f, below 0x800.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return REPLACEMENT;
    }
    i += len;
    // C1 controls arrive as two valid bytes (c2 9b is 0x9b), so the check has to follow decoding.
    return clean(cp);
}

// `state` carries context from pair to pair, so pairs must be passed in text order.
bool grapheme_break(char32_t before, char32_t after, std::int32_t& state) {
    return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(before),
                                            static_cast<utf8proc_int32_t>(after), &state);
}

std::uint8_t char_width(char32_t cp) {
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    return static_cast<std::uint8_t>(w <= 0 ? 0 : w >= 2 ? 2 : 1);
}

namespace {

// The C library's width of a code point in a UTF-8 locale (-1 for what its table does not know),
// or none when no such locale exists; the process's own locale is left alone.
std::optional<int> libc_width(char32_t cp) {
    // Created once, on first use, and kept for the life of the process.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) return std::nullopt;
    // Switches the calling thread only, and must be put back before returning.
    const locale_t before = uselocale(utf8);
    const int w = wcwidth(static_cast<wchar_t>(cp));
    uselocale(before);
    return w;
}

// Without a libc table utf8proc decides alone; a libc width of -1 counts as disagreement.
bool tables_agree(char32_t cp, int width) {
    const auto other = libc_width(cp);
    return !other || *other == width;
}

}  // namespace

ClusterBase cluster_base(char32_t cp) {
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    const bool regional_indicator = cp >= 0x1F1E6 && cp <= 0x1F1FF;
    const int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    if (category == UTF8PROC_CATEGORY_CN || category == UTF8PROC_CATEGORY_CO || regional_indicator ||
        !tables_agree(cp, width))
        return {REPLACEMENT, 1};
    return {cp, char_width(cp)};
}

bool keeps_as_mark(char32_t cp) {
    // Variation selectors are themselves non-spacing marks, so the category test below would let
    // them through.
    const bool variation_selector = (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF) ||
                                    (cp >= 0x180B && cp <= 0x180D) || cp == 0x180F;
    if (variation_selector) return false;
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    if (category != UTF8PROC_CATEGORY_MN && category != UTF8PROC_CATEGORY_ME) return false;
    return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)) == 0 && tables_agree(cp, 0);
}

// `out` needs room for four bytes; no terminator is written. U+2026 becomes e2 80 a6.
std::size_t encode_utf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xc0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3f));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xe0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out[2] = static_cast<char>(0x80 | (cp & 0x3f));
        return 3;
    }
    out[0] = static_cast<char>(0xf0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (cp & 0x3f));
    return 4;
}

}  // namespace detail

std::string sanitize(std::string_view text) {
    std::string out;
    // Only a first guess: one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7f) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        char tmp[4];
        out.append(tmp, detail::encode_utf8(detail::next_clean_codepoint(text, i), tmp));
    }
    return out;
}

std::size_t text_width(std::string_view text) {
    std::size_t w = 0;
    for_each_grapheme(text, [&](std::string_view, std::uint8_t width) { w += width; });
    return w;
}

}  // namespace lumacord::tui
