// Text helpers shared by every screen and by the dissector: rates, byte counts, dump text,
// padding and cutting by characters, local time stamps, and the one float-to-integer clamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumacord {

// "-" below 1 B/s; otherwise a whole number of B/s, KB/s, MB/s or GB/s (steps of 1000).
std::string format_rate(double bytes_per_second);
// "-" for zero; otherwise a whole number of B, KB, MB or GB (steps of 1000).
std::string format_bytes(std::uint64_t bytes);
// A loss percentage without decimals ("12%"); "—" for a loss that is no measurement (NaN).
std::string format_loss(double percent);
// One character per byte: 32..126 as themselves, everything else ".".
std::string printable_ascii(std::span<const std::uint8_t> bytes);

// Rounds half away from zero and clamps into the unsigned 64-bit range: NaN and negatives give 0,
// values beyond the range give its largest value.
std::uint64_t clamp_to_u64(double value);
// a + b, the largest value when the sum does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Number of Unicode scalar values in UTF-8 text (each byte of an invalid sequence counts as one).
std::size_t char_count(std::string_view text);
// Byte offset of the n-th character, or the text's size when it has fewer.
std::size_t char_offset(std::string_view text, std::size_t n);
// The first n characters.
std::string_view take_chars(std::string_view text, std::size_t n);

// Padding to n characters (not bytes, not display columns); a longer text is never cut.
std::string pad_right(std::string_view text, std::size_t n);
std::string pad_left(std::string_view text, std::size_t n);

// Longest line a user can type (a filter, a search, a setting value), in characters. Further
// characters are ignored, so a paste of any length costs bounded work per key.
inline constexpr std::size_t MAX_TYPED_CHARS = 1024;

// Editing a typed line by characters: appends c in UTF-8 unless the line already holds
// MAX_TYPED_CHARS characters; removes the last character, not the last byte.
void push_char(std::string& text, char32_t c);
void pop_char(std::string& text);

// The text whole when it has at most max_chars characters, else its first max_chars - 1
// characters and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

// A file's path in at most max_chars characters: whole when it fits; else its directory is cut in
// the middle, the start and the file's name kept ("/home/al…/config.toml"); a name longer than
// that is cut at its end.
std::string truncate_path(std::string_view path, std::size_t max_chars);

// Exactly width values: the newest `width` samples, or zeros on the left when there are fewer.
std::vector<std::uint64_t> fixed_width_series(const std::vector<std::uint64_t>& values, std::size_t width);

// The local time now as "%Y%m%d_%H%M%S", for the names of files written for the user (exports,
// bundles); "00000000_000000" when the C library cannot convert the time.
std::string file_timestamp();
// The same of a given instant.
std::string file_timestamp(std::chrono::system_clock::time_point when);
// The local wall clock now as "%H:%M:%S"; "--:--:--" when the C library cannot convert the time.
std::string local_clock();

// Dash and underscore compare equal: ss prints "TIME-WAIT" where filters name "TIME_WAIT".
bool state_name_equal(std::string_view a, std::string_view b);
// The form in which state names are ordered and compared: every dash an underscore.
std::string state_name_key(std::string_view state);

// The host of an address text: [fe80::1]:443 gives [fe80::1] (brackets kept), 10.0.0.5:22 gives
// 10.0.0.5, *:* gives *, a text without ":" is its own host.
std::string host_part(std::string_view address);

}  // namespace lumacord
