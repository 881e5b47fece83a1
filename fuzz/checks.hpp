// What the fuzz targets check beyond "no crash". A failed check names what broke on stderr and
// aborts, so libFuzzer keeps the input as a crasher. An exception that leaves a target ends in
// std::terminate the same way: a parser run on a worker must never throw.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/unicode.hpp"

namespace lumacord::fuzz {

[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void require(bool holds, std::string_view what) {
    if (!holds) fail(what);
}

// Decodes UTF-8 (shortest forms, no surrogates, at most U+10FFFF) without allocating, since it runs
// on every cell of every drawn buffer; false at the first code point `keep` refuses or bad byte.
template <class Keep>
bool all_code_points(std::string_view text, Keep keep) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (!keep(static_cast<char32_t>(b))) return false;
            ++i;
            continue;
        }
        const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || b > 0xF4 || i + len > text.size()) return false;
        char32_t cp = b & (0x3F >> (len - 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (!keep(cp)) return false;
        i += len;
    }
    return true;
}

inline bool is_utf8(std::string_view text) {
    return all_code_points(text, [](char32_t) { return true; });
}

// UTF-8 with no C0 control, DEL or C1 control: text a terminal shows and never acts on.
inline bool is_terminal_safe(std::string_view text) {
    return all_code_points(text, [](char32_t cp) { return cp >= 0x20 && !(cp >= 0x7F && cp < 0xA0); });
}

inline void require_cells_safe(const tui::Buffer& buf) {
    for (const tui::Cell& cell : buf.content())
        require(is_terminal_safe(cell.symbol()), "a cell holds a control character or a byte that is not UTF-8");
}

// Outside text as it reaches the screen: through the sanitiser, and written into cells. Neither
// may keep a control character, whatever the parser let through.
inline void require_screen_safe(std::string_view text) {
    require(is_terminal_safe(tui::sanitize(text)), "sanitised text holds a control character");
    tui::Buffer buf(tui::Rect{0, 0, 48, 1});
    buf.set_string(0, 0, text, {});
    require_cells_safe(buf);
}

// No line end inside a field cut from one line of a command's output.
inline void require_one_line(std::string_view text, std::string_view what) {
    require(text.find('\n') == std::string_view::npos, what);
}

// A directory of this process's own for the targets that read real files, removed at exit. It
// lies in memory where it can (/dev/shm), since every run writes and syncs files in it.
inline const std::filesystem::path& scratch_directory() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path();
        std::string pattern = (base / "lumacord-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fail("cannot make a scratch directory");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_directory(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return dir;
}

// The pieces of an input that packs several texts, split at byte 0x1E (ASCII record separator),
// so a seed is the texts joined with that byte.
inline std::vector<std::string_view> split_records(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::vector<std::string_view> out;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (out.size() + 1 < count) {
        const std::size_t at = rest.find('\x1e');
        if (at == std::string_view::npos) break;
        out.push_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    out.push_back(rest);
    out.resize(count);
    return out;
}

}  // namespace lumacord::fuzz
