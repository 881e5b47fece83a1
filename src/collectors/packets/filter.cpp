// Display filter: tokens, a two-level grammar (or over and over primaries) parsed with loops, not
// recursion, and matching that runs on every record of the store for every frame drawn.
#include "collectors/packets/filter.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <utf8proc.h>

#include "theme.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::size_t first_operand_depth = 2;
constexpr std::size_t max_depth = 32;

constexpr std::array<std::string_view, 19> protocol_keywords = {
    "tcp", "udp", "dns", "mdns", "tls",   "http", "arp", "icmp", "icmpv6", "dhcp",
    "ntp", "ssdp", "quic", "ssh", "https", "smtp", "ftp", "imap", "pop3",
};

// Unicode White_Space.
bool is_white_space(std::int32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The character at `at` and its length in bytes; a byte that does not start valid UTF-8 is a
// character of its own.
std::pair<std::int32_t, std::size_t> char_at(std::string_view s, std::size_t at) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                    static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
    if (n <= 0) return {-1, 1};
    return {cp, static_cast<std::size_t>(n)};
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto [cp, n] = char_at(s, start);
        if (!is_white_space(cp)) break;
        start += n;
    }
    // Trailing: walk forward, remembering where the last non-space character ended.
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        auto [cp, n] = char_at(s, i);
        i += n;
        if (!is_white_space(cp)) end = i;
    }
    return s.substr(start, end - start);
}

std::vector<std::string> tokenize(std::string_view s) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        auto [cp, n] = char_at(s, i);
        const char c = s[i];
        if (is_white_space(cp)) {
            i += n;
        } else if (c == '!') {
            tokens.emplace_back("!");
            ++i;
        } else if (c == '=') {
            tokens.emplace_back("==");
            ++i;
            if (i < s.size() && s[i] == '=') ++i;
        } else if (c == '"' || c == '\'') {
            const std::size_t close = s.find(c, i + 1);
            const std::size_t end = close == std::string_view::npos ? s.size() : close;
            std::string token = "\"";
            token.append(s.substr(i + 1, end - (i + 1)));
            token.push_back('"');
            tokens.push_back(std::move(token));
            i = close == std::string_view::npos ? s.size() : close + 1;
        } else {
            const std::size_t start = i;
            while (i < s.size()) {
                auto [wcp, wn] = char_at(s, i);
                if (is_white_space(wcp) || s[i] == '!' || s[i] == '=') break;
                i += wn;
            }
            tokens.emplace_back(s.substr(start, i - start));
        }
    }
    return tokens;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ascii_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string ascii_upper_text(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// One or more ASCII digits after at most one "+", no larger than `max`.
std::optional<std::uint32_t> read_number(std::string_view t, std::uint32_t max) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string_view strip_double_quotes(std::string_view t) {
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    return t;
}

bool is_address_like(std::string_view t) {
    return t.find('.') != std::string_view::npos &&
           std::all_of(t.begin(), t.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

FilterExpr leaf(FilterExpr::Kind kind, std::string text, std::uint32_t number = 0) {
    return FilterExpr{.kind = kind, .text = std::move(text), .number = number, .operands = {}};
}

FilterExpr node(FilterExpr::Kind kind, std::vector<FilterExpr> operands) {
    return FilterExpr{.kind = kind, .text = {}, .number = 0, .operands = std::move(operands)};
}

class Parser {
public:
    explicit Parser(const std::vector<std::string>& tokens) : t_(tokens) {}

    std::optional<FilterExpr> filter() {
        std::vector<FilterExpr> alternatives;
        for (;;) {
            auto chain = and_chain();
            if (!chain) return std::nullopt;
            alternatives.push_back(std::move(*chain));
            if (!next_is("or")) break;
            ++pos_;
        }
        if (pos_ != t_.size()) return std::nullopt;
        return collapse(FilterExpr::Kind::Or, std::move(alternatives));
    }

private:
    std::optional<FilterExpr> and_chain() {
        std::vector<FilterExpr> terms;
        for (;;) {
            auto term = primary();
            if (!term) return std::nullopt;
            terms.push_back(std::move(*term));
            if (!next_is("and")) break;
            ++pos_;
        }
        return collapse(FilterExpr::Kind::And, std::move(terms));
    }

    static FilterExpr collapse(FilterExpr::Kind kind, std::vector<FilterExpr> parts) {
        if (parts.size() == 1) return std::move(parts.front());
        return node(kind, std::move(parts));
    }

    bool next_is(std::string_view word) const { return pos_ < t_.size() && equal_ascii_ci(t_[pos_], word); }
    std::size_t left() const { return t_.size() - pos_; }

    // Negations are counted in a loop; each one raises the depth of what it negates by one.
    std::optional<FilterExpr> primary() {
        std::size_t negations = 0;
        while (pos_ < t_.size() && (t_[pos_] == "!" || equal_ascii_ci(t_[pos_], "not"))) {
            ++negations;
            ++pos_;
            if (first_operand_depth + negations > max_depth) return std::nullopt;
        }
        auto expr = simple();
        if (!expr) return std::nullopt;
        for (std::size_t i = 0; i < negations; ++i) {
            std::vector<FilterExpr> inner;
            inner.push_back(std::move(*expr));
            expr = node(FilterExpr::Kind::Not, std::move(inner));
        }
        return expr;
    }

    std::optional<FilterExpr> simple() {
        if (pos_ >= t_.size()) return std::nullopt;
        const std::string& t = t_[pos_];
        if (equal_ascii_ci(t, "contains") && left() >= 2) {
            pos_ += 2;
            return leaf(FilterExpr::Kind::Contains, lowercase(strip_double_quotes(t_[pos_ - 1])));
        }
        if (equal_ascii_ci(t, "stream") && left() >= 2) {
            if (auto id = read_number(t_[pos_ + 1], UINT32_MAX)) {
                pos_ += 2;
                return leaf(FilterExpr::Kind::Stream, {}, *id);
            }
        }
        const bool src = equal_ascii_ci(t, "ip.src");
        if ((src || equal_ascii_ci(t, "ip.dst")) && left() >= 3 && t_[pos_ + 1] == "==") {
            pos_ += 3;
            return leaf(src ? FilterExpr::Kind::SrcAddr : FilterExpr::Kind::DstAddr, lowercase(t_[pos_ - 1]));
        }
        if (equal_ascii_ci(t, "port") && left() >= 2) {
            if (t_[pos_ + 1] == "==") {
                if (left() >= 3) {
                    if (auto port = read_number(t_[pos_ + 2], UINT16_MAX)) {
                        pos_ += 3;
                        return leaf(FilterExpr::Kind::Port, {}, *port);
                    }
                }
            } else if (auto port = read_number(t_[pos_ + 1], UINT16_MAX)) {
                pos_ += 2;
                return leaf(FilterExpr::Kind::Port, {}, *port);
            }
        }
        ++pos_;
        if (is_address_like(t)) return leaf(FilterExpr::Kind::AnyAddr, t);
        for (std::string_view keyword : protocol_keywords)
            if (equal_ascii_ci(t, keyword)) return leaf(FilterExpr::Kind::Protocol, ascii_upper_text(t));
        return leaf(FilterExpr::Kind::Contains, lowercase(strip_double_quotes(t)));
    }

    const std::vector<std::string>& t_;
    std::size_t pos_ = 0;
};

// Eight bytes at a time: this runs over every record's text fields on every frame, and g++ at -O2
// leaves a byte-wise loop unvectorised (it was most of the time of a word search).
bool is_ascii(std::string_view s) {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        seen |= word;
    }
    for (; i < s.size(); ++i) seen |= static_cast<unsigned char>(s[i]);
    return (seen & 0x8080808080808080ull) == 0;
}

// ASCII case-insensitive search for a lower-case ASCII needle. Candidates for the first character
// are found with memchr (both cases when it is a letter), which is far faster than a byte loop.
bool ascii_ci_contains(std::string_view field, std::string_view needle) {
    if (needle.size() > field.size()) return false;
    const char first = needle.front();
    const bool letter = first >= 'a' && first <= 'z';
    const char* const begin = field.data();
    const char* const last = begin + (field.size() - needle.size());  // last possible start
    auto next = [last](const char* from, char c) -> const char* {
        if (from > last) return nullptr;
        return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(last - from) + 1));
    };
    const char* lower = next(begin, first);
    const char* upper = letter ? next(begin, ascii_upper(first)) : nullptr;
    while (lower || upper) {
        const char* at = !upper || (lower && lower < upper) ? lower : upper;
        if (std::equal(needle.begin() + 1, needle.end(), at + 1, [](char n, char f) { return ascii_lower(f) == n; }))
            return true;
        if (at == lower) lower = next(at + 1, first);
        else upper = next(at + 1, ascii_upper(first));
    }
    return false;
}

// The few characters beyond ASCII that lower-case into ASCII (the Kelvin sign becomes k, the
// dotted capital I becomes i), UTF-8 encoded; found once from the same mapping `lowercase` uses.
const std::vector<std::string>& chars_lowering_to_ascii() {
    static const std::vector<std::string> found = [] {
        std::vector<std::string> out;
        for (utf8proc_int32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            if (utf8proc_tolower(cp) >= 0x80) continue;
            utf8proc_uint8_t buf[4];
            const auto n = utf8proc_encode_char(cp, buf);
            out.emplace_back(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
        return out;
    }();
    return found;
}

}  // namespace

// Whether the lower-cased `field` contains `needle` (already lower-cased), without lower-casing
// the field in the common cases. An ASCII needle can only match lower-cased ASCII, so unless the
// field holds one of the characters that lower-case into ASCII, the ASCII search decides.
bool contains_lowered(std::string_view field, std::string_view needle) {
    if (needle.empty()) return true;
    if (is_ascii(needle)) {
        if (ascii_ci_contains(field, needle)) return true;
        if (is_ascii(field)) return false;
        const auto& special = chars_lowering_to_ascii();
        if (std::none_of(special.begin(), special.end(),
                         [field](const std::string& c) { return field.find(c) != std::string_view::npos; }))
            return false;
    } else if (is_ascii(field)) {
        return false;
    }
    return lowercase(field).find(needle) != std::string::npos;
}

namespace {

bool matches_protocol(const PacketRecord& r, std::string_view keyword) {
    if (equal_ascii_ci(r.protocol, keyword)) return true;
    // The protocol column names the application ("TLS", "HTTP", "DNS"); the transport keywords
    // still mean every packet carried over that transport.
    if (keyword == "TCP") return r.tcp_flags.has_value();
    if (keyword == "UDP") return !r.tcp_flags && r.src_port && r.dst_port;
    return false;
}

}  // namespace

bool FilterExpr::matches(const PacketRecord& r) const {
    switch (kind) {
        case Kind::Protocol: return matches_protocol(r, text);
        case Kind::SrcAddr: return r.src.find(text) != std::string::npos;
        case Kind::DstAddr: return r.dst.find(text) != std::string::npos;
        case Kind::AnyAddr: return r.src.find(text) != std::string::npos || r.dst.find(text) != std::string::npos;
        case Kind::Port:
            return (r.src_port && *r.src_port == number) || (r.dst_port && *r.dst_port == number);
        case Kind::Stream: return r.stream && *r.stream == number;
        case Kind::Contains:
            // The payload's text is made from the frame for the look: it comes last.
            return contains_lowered(r.info, text) || contains_lowered(r.src, text) || contains_lowered(r.dst, text) ||
                   contains_lowered(r.protocol, text) || (r.src_host && contains_lowered(*r.src_host, text)) ||
                   (r.dst_host && contains_lowered(*r.dst_host, text)) || contains_lowered(r.payload_preview(), text);
        case Kind::Not: return !operands.front().matches(r);
        case Kind::And:
            return std::all_of(operands.begin(), operands.end(), [&r](const FilterExpr& e) { return e.matches(r); });
        case Kind::Or:
            return std::any_of(operands.begin(), operands.end(), [&r](const FilterExpr& e) { return e.matches(r); });
    }
    return false;
}

std::optional<FilterExpr> parse_display_filter(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    const auto tokens = tokenize(trimmed);
    return Parser(tokens).filter();
}

}  // namespace lumacord::collectors::packets
