// HTTP/1.x (RFC 9112): a request or status line at the start of the segment, with its Host and
// Content-Type headers. Only the first 512 bytes are read; there is no reassembly.
#include <algorithm>
#include <array>

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/text_format.hpp"
#include "format.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::array<std::string_view, 7> request_prefixes{
    "GET ", "POST ", "PUT ", "DELETE ", "HEAD ", "PATCH ", "OPTIONS ",
};

constexpr std::size_t text_limit = 512;
constexpr std::size_t shown_line_limit = 80;

char ascii_lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool starts_with_ci(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i)
        if (ascii_lower(text[i]) != lower_prefix[i]) return false;
    return true;
}

// Length of the Unicode white-space character at the start (or end) of s, 0 when there is none.
std::size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    static constexpr std::array<std::string_view, 19> wide{
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
    };
    for (auto w : wide)
        if (s.starts_with(w)) return w.size();
    return 0;
}

std::size_t space_at_back(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char b = static_cast<unsigned char>(s.back());
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n)
        if (space_at_front(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
    while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

}  // namespace

std::optional<std::string> http_header_value(std::string_view text, std::string_view name) {
    std::string prefix;
    prefix.reserve(name.size() + 1);
    for (char ch : name) prefix.push_back(ascii_lower(ch));
    prefix.push_back(':');
    // Every line is looked at, body included: there is no stop at the blank line.
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (starts_with_ci(line, prefix)) return std::string(trim(line.substr(prefix.size())));
    }
    return std::nullopt;
}

bool HttpDissector::matches(std::uint16_t, std::uint16_t, Bytes payload) const { return !payload.empty(); }

std::optional<AppLayerInfo> HttpDissector::dissect(Bytes payload, const DissectContext& ctx, std::string_view) const {
    // Every unclaimed TCP payload comes here: answer "not mine" from the raw bytes before decoding
    // anything. The prefixes are ASCII, which decoding leaves as it is.
    const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
    const bool maybe_request =
        std::any_of(request_prefixes.begin(), request_prefixes.end(), [&](auto p) { return raw.starts_with(p); });
    if (!maybe_request && !raw.starts_with("HTTP/")) return std::nullopt;

    const std::string text = decode_text(payload.first(std::min(payload.size(), text_limit)));
    std::string_view first = text;
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    if (first.size() < 4) return std::nullopt;
    const bool is_request =
        std::any_of(request_prefixes.begin(), request_prefixes.end(), [&](auto p) { return first.starts_with(p); });
    if (!is_request && !first.starts_with("HTTP/")) return std::nullopt;

    // Cut by bytes, shown by characters: a long line of multi-byte characters keeps up to 80 of them.
    std::string shown = first.size() > shown_line_limit
                            ? format_text(FMT_COMPILE("{}…"), take_chars(first, shown_line_limit))
                            : std::string(first);
    auto host = http_header_value(text, "Host");
    auto content_type = http_header_value(text, "Content-Type");

    std::string detail = format_text(FMT_COMPILE("HTTP: {}"), shown);
    if (host) detail += format_text(FMT_COMPILE(", Host: {}"), *host);
    if (content_type) detail += format_text(FMT_COMPILE(", Content-Type: {}"), *content_type);
    std::string summary = is_request && host ? format_text(FMT_COMPILE("{} ({})"), shown, *host) : shown;
    return AppLayerInfo{"HTTP", format_text(FMT_COMPILE("{}:{} → {}:{} {}"), ctx.src, ctx.src_port, ctx.dst, ctx.dst_port, summary),
                        std::move(detail), {}, {}};
}

}  // namespace lumacord::collectors::packets
