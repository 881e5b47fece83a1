/*
 * Turns numbers, addresses, times and UTF-8 text into the short strings a terminal shows. Rates
 * and byte counts pick a unit and go through one clamp before they are printed as whole numbers.
 * Counting, cutting, padding and line editing rest on a single function that measures one UTF-8
 * sequence, so they agree on where a character ends, even in broken text. Nothing here keeps state
 * between calls.
 */
#include "format.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <utf8proc.h>

namespace lumacord {

std::string format_loss(double percent) {
    if (std::isnan(percent)) return "—";
    return fmt::format("{:.0f}%", percent);
}

std::uint64_t clamp_to_u64(double value) {
    if (std::isnan(value) || value <= 0.0) return 0;
    double r = std::round(value);  // halves away from zero
    // 2^64 as a double; anything at or above it does not fit.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // A cast of NaN, a negative or too large a double is undefined behaviour, so the tests above
    // must come first.
    return static_cast<std::uint64_t>(r);
}

namespace {

std::string whole_with_unit(double scaled, const char* unit) {
    std::uint64_t n = clamp_to_u64(scaled);
    if (n < 1) n = 1;
    return fmt::format("{} {}", n, unit);
}

}  // namespace

std::string format_rate(double bytes_per_second) {
    double v = bytes_per_second;
    // Written as a negation so that NaN, for which each comparison is false, also gives "-".
    if (!(v >= 1.0)) return "-";
    if (v >= 1e9) return whole_with_unit(v / 1e9, "GB/s");
    if (v >= 1e6) return whole_with_unit(v / 1e6, "MB/s");
    // The unit is chosen before rounding: 1,500 scales to 1.5 and reads "2 KB/s".
    if (v >= 1e3) return whole_with_unit(v / 1e3, "KB/s");
    return whole_with_unit(v, "B/s");
}

std::string format_bytes(std::uint64_t bytes) {
    if (bytes == 0) return "-";
    double v = static_cast<double>(bytes);
    if (bytes > 999'999'999) return whole_with_unit(v / 1e9, "GB");
    if (bytes > 999'999) return whole_with_unit(v / 1e6, "MB");
    if (bytes > 999) return whole_with_unit(v / 1e3, "KB");
    return whole_with_unit(v, "B");
}

std::string printable_ascii(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) out.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
    return out;
}

namespace {

// Length of the UTF-8 sequence starting at s[i]; 1 for a byte that does not start a valid one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 110 starts two bytes, 1110 three, 11110 four. A
    // stray continuation byte falls through to 1.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts byte by byte, which also keeps the loop
    // below inside the view.
    if (len == 1 || i + len > s.size()) return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return len;
}

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // The step is at least 1, so the loop ends on broken text too. C3 A9 counts as one character,
    // a lone FF as one as well.
    for (std::size_t i = 0; i < text.size(); i += sequence_length(text, i)) ++n;
    return n;
}

std::size_t char_offset(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    while (n > 0 && i < text.size()) {
        i += sequence_length(text, i);
        --n;
    }
    return i;
}

std::string_view take_chars(std::string_view text, std::size_t n) { return text.substr(0, char_offset(text, n)); }

std::string pad_right(std::string_view text, std::size_t n) {
    std::string out(text);
    std::size_t c = char_count(text);
    if (c < n) out.append(n - c, ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t n) {
    std::size_t c = char_count(text);
    std::string out;
    if (c < n) out.append(n - c, ' ');
    out.append(text);
    return out;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
    if (char_count(text) <= max_chars) return std::string(text);
    if (max_chars == 0) return std::string();
    // One character is held back for the ellipsis; the zero case has returned already, so the
    // subtraction cannot wrap.
    std::string out(take_chars(text, max_chars - 1));
    out += "…";
    return out;
}

std::string truncate_path(std::string_view path, std::size_t max_chars) {
    if (char_count(path) <= max_chars) return std::string(path);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return truncate_with_ellipsis(path, max_chars);
    const std::string_view dir = path.substr(0, slash), name = path.substr(slash);
    // The name still carries its slash. Unless one directory character and the ellipsis fit beside
    // it, the directory is dropped; this test also keeps the subtraction below from wrapping.
    if (char_count(name) + 1 >= max_chars) return truncate_with_ellipsis(name, max_chars);
    // With max_chars 10, "/home/al/a.toml" has the 7-character name "/a.toml", which leaves 10 - 1
    // - 7 = 2 for the directory: "/h…/a.toml".
    return std::string(take_chars(dir, max_chars - 1 - char_count(name))) + "…" + std::string(name);
}

std::vector<std::uint64_t> fixed_width_series(const std::vector<std::uint64_t>& values, std::size_t width) {
    std::vector<std::uint64_t> out;
    if (width == 0) return out;
    out.reserve(width);
    if (values.size() >= width) {
        out.assign(values.end() - static_cast<std::ptrdiff_t>(width), values.end());
    } else {
        // Width 5 with the values 3, 4 gives 0, 0, 0, 3, 4, so the newest sample stays at the
        // right edge.
        out.assign(width - values.size(), 0);
        out.insert(out.end(), values.begin(), values.end());
    }
    return out;
}

bool state_name_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] == '-' ? '_' : a[i];
        char y = b[i] == '-' ? '_' : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string state_name_key(std::string_view state) {
    std::string key(state);
    for (char& c : key)
        if (c == '-') c = '_';
    return key;
}

void push_char(std::string& text, char32_t c) {
    // Fewer bytes than the limit cannot be too many characters: no count for short lines.
    if (text.size() >= MAX_TYPED_CHARS && char_count(text) >= MAX_TYPED_CHARS) return;
    utf8proc_uint8_t bytes[4];
    // Gives 0 for a value beyond U+10FFFF, and then nothing is appended.
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
    text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

void pop_char(std::string& text) {
    const std::size_t n = char_count(text);
    // Shrinks to the byte length of the first n - 1 characters; a broken byte at the end goes
    // alone.
    if (n > 0) text.resize(take_chars(text, n - 1).size());
}

namespace {

std::optional<std::tm> local_time(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // The reentrant form fills a caller's buffer, so threads do not share a static result. It
    // fails when the year does not fit.
    if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
    return local;
}

std::optional<std::tm> local_now() { return local_time(std::chrono::system_clock::now()); }

}  // namespace

std::string file_timestamp() { return file_timestamp(std::chrono::system_clock::now()); }

std::string file_timestamp(std::chrono::system_clock::time_point when) {
    const auto local = local_time(when);
    return local ? fmt::format("{:%Y%m%d_%H%M%S}", *local) : "00000000_000000";
}

std::string local_clock() {
    const auto local = local_now();
    return local ? fmt::format("{:%H:%M:%S}", *local) : "--:--:--";
}

std::string host_part(std::string_view address) {
    if (address.starts_with("[")) {
        const std::string_view rest = address.substr(1);
        // Looks for the bracket and colon together, since the colons inside an IPv6 address do not
        // mark the port.
        if (auto end = rest.find("]:"); end != std::string_view::npos) {
            std::string host = "[";
            host.append(rest.substr(0, end));
            host.push_back(']');
            return host;
        }
    }
    // The last colon is the one before the port.
    if (auto colon = address.rfind(':'); colon != std::string_view::npos) return std::string(address.substr(0, colon));
    return std::string(address);
}

}  // namespace lumacord
