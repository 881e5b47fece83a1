// One chat request to the model and what is kept of its reply: the prompt, the body, the address,
// and the cleaning that turns the model's Markdown into plain lines safe to draw.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collectors/insights.hpp"
#include "format.hpp"
#include "tui/unicode.hpp"

namespace lumacord::collectors::insights {

const std::string_view SYSTEM_PROMPT =
    "You are a network security and performance analyst embedded in a real-time network monitoring TUI called "
    "LumaCord. You receive periodic snapshots of network activity.\n"
    "\n"
    "Your job is to provide concise, actionable analysis. Focus on:\n"
    "- Security concerns (unusual destinations, unencrypted sensitive traffic, port scans, suspicious patterns)\n"
    "- Performance issues (high latency, packet loss, retransmissions, bandwidth hogs)\n"
    "- Anomalies (unexpected protocols, unusual traffic patterns, DNS issues)\n"
    "- Connection health (failed connections, RST floods, SYN storms)\n"
    "\n"
    "Rules:\n"
    "- Be concise — 3-6 bullet points max\n"
    "- Lead each bullet with an emoji: 🔴 critical, 🟡 warning, 🟢 healthy, 🔵 info\n"
    "- Skip obvious/normal observations — only report what's noteworthy\n"
    "- If everything looks normal, say so briefly\n"
    "- Never recommend installing other tools — the user is already using LumaCord\n"
    "- Use plain language, avoid jargon where possible";

namespace {

// The snapshot lists up to ten destinations, busiest first, so taking the first five sends those
// with the most packets.
constexpr std::size_t SENT_DESTINATIONS = 5;
// The snapshot can hold 51 pairs, sorted by the text of the address, so which 30 are sent depends
// on that order and not on traffic.
constexpr std::size_t SENT_ADDRESS_PAIRS = 30;
constexpr std::string_view NO_RESPONSE = "No response from model";

// The code point starting at text[i] and its length; an invalid sequence is one byte of -1.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return {b, 1};
    // The lead byte gives the sequence length; a continuation byte (0x80 to 0xBF) in its place
    // gives 0 and is rejected. The bounds test must come before the loop, which reads up to text[i
    // + n - 1].
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return {char32_t(-1), 1};
    // The mask keeps the lead byte's payload bits, 0x0F for n = 3. E2 80 A8 starts as 2, becomes
    // 0x80 and then 0x2028, the line separator.
    char32_t cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return {char32_t(-1), 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, n};
}

// Unicode's White_Space property: what a model's non-breaking spaces and line separators are too.
bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// An invalid byte decodes to -1, which is no space, so trimming stops there and keeps it. The
// result is a view into `text` and lives no longer than its storage.
std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [cp, n] = decode_at(text, i);
        if (!is_space(cp)) break;
        i += n;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Backs up from the last byte over at most three continuation bytes to a possible lead
        // byte. For "a" followed by C2 A0, end is 3 and start becomes 1; the pair decodes to a
        // non-breaking space and end drops to 1.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The decoded length must reach exactly to `end`. With "a" and a stray 0x80 the step back
        // lands on the "a", whose length 1 falls short of 2, so the stray byte stays and the loop
        // ends.
        const auto [cp, n] = decode_at(text, start);
        if (start + n != end || !is_space(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

// Removes the matches in one pass from left to right without rescanning: "***" less "**" leaves
// "*". `what` must not be empty, since an empty match would never move `from` forward.
void erase_all(std::string& text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size())
        out.append(text, from, at - from);
    out.append(text, from);
    text = std::move(out);
}

std::string clean_line(std::string_view raw) {
    // For a line that is empty or all "#" the search gives npos, which min turns into the line's
    // length, so the whole line goes. "## Risk" becomes " Risk", and the trim then takes the
    // space.
    raw.remove_prefix(std::min(raw.find_first_not_of('#'), raw.size()));
    std::string line(trim_start(raw));
    erase_all(line, "**");
    erase_all(line, "`");
    // Underscores are peeled after the bold marks and backticks are gone, so "**_x_**" ends as
    // "x". The size test leaves at least one character: "__x__" gives "x" and "__" stays as it is.
    std::string_view inner = line;
    while (inner.size() >= 3 && inner.front() == '_' && inner.back() == '_') inner = inner.substr(1, inner.size() - 2);
    return std::string(trim_end(inner));
}

// The separator is written once `out` holds text, so items at the front that format to nothing
// leave no separator behind.
template <class Range, class Format>
std::string joined(const Range& items, std::string_view separator, Format format) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += format(item);
    }
    return out;
}

}  // namespace

std::string_view trim_space(std::string_view text) { return trim_end(trim_start(text)); }

// The packet, bandwidth and connection lines are always present; the others appear when the
// snapshot has data for them, so the model sees no empty headings.
std::string user_text(const InsightSnapshot& s) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Total packets captured: {}", s.total_packets));
    if (!s.protocol_counts.empty()) {
        // The map yields names in order and the stable sort keeps that order among equal counts,
        // so equal snapshots give equal text: DNS 3, TCP 9, UDP 3 becomes "TCP: 9, DNS: 3, UDP:
        // 3".
        std::vector<std::pair<std::string, std::uint64_t>> counts(s.protocol_counts.begin(), s.protocol_counts.end());
        std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        lines.push_back("Protocol distribution: " +
                        joined(counts, ", ", [](const auto& p) { return fmt::format("{}: {}", p.first, p.second); }));
    }
    lines.push_back(fmt::format("Bandwidth: RX {} / TX {}", s.rx_rate_text, s.tx_rate_text));
    if (!s.top_destinations.empty()) {
        // span::first must not be asked for more than the span holds, hence the min for shorter
        // lists.
        const auto first = std::span(s.top_destinations).first(std::min(s.top_destinations.size(), SENT_DESTINATIONS));
        lines.push_back("Top destinations: " +
                        joined(first, ", ", [](const auto& p) { return fmt::format("{} ({} pkts)", p.first, p.second); }));
    }
    lines.push_back(fmt::format("Active connections: {} established, {} other", s.established, s.other_connections));
    // Loss is printed beside a round-trip time; without one the whole line is left out, whatever
    // the loss.
    if (s.gateway_rtt_ms) lines.push_back(fmt::format("Gateway: {:.1f}ms RTT, {} loss", *s.gateway_rtt_ms, format_loss(s.gateway_loss_pct)));
    if (s.dns_rtt_ms) lines.push_back(fmt::format("DNS: {:.1f}ms RTT, {} loss", *s.dns_rtt_ms, format_loss(s.dns_loss_pct)));
    if (!s.dns_queries.empty())
        lines.push_back("Recent DNS lookups: " + joined(s.dns_queries, ", ", [](const auto& n) { return n; }));
    if (!s.resolved_addresses.empty()) {
        const auto first =
            std::span(s.resolved_addresses).first(std::min(s.resolved_addresses.size(), SENT_ADDRESS_PAIRS));
        // The heading ends with the same newline and indent that separate the items, which puts
        // each pair on its own indented line.
        lines.push_back("DNS resolved addresses:\n  " +
                        joined(first, "\n  ", [](const auto& p) { return p.first + " → " + p.second; }));
    }
    const auto same = [](const std::string& line) { return line; };
    if (!s.errors.empty()) lines.push_back("Errors detected:\n  " + joined(s.errors, "\n  ", same));
    if (!s.warnings.empty()) lines.push_back("Warnings:\n  " + joined(s.warnings, "\n  ", same));
    return joined(lines, "\n", same);
}

std::string chat_address(std::string_view endpoint, std::string_view local_server) {
    const std::string_view base = endpoint.empty() || endpoint == "local" ? local_server : endpoint;
    return std::string(base) + "/api/chat";
}

std::string request_body(std::string_view model, const InsightSnapshot& snapshot) {
    using nlohmann::json;
    // With "stream" false the server answers with one JSON document, which is what reply_content
    // parses; a streamed answer would be a series of objects and fail there.
    const json body = {
        {"messages", json::array({{{"content", SYSTEM_PROMPT}, {"role", "system"}},
                                  {{"content", user_text(snapshot)}, {"role", "user"}}})},
        {"model", model},
        {"options", {{"num_predict", 512}, {"temperature", 0.3}}},
        {"stream", false},
    };
    // Without the replace handler, dump throws on text that is not UTF-8, and strings taken from
    // packets end up in this body.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> reply_content(std::string_view body) {
    // The parser's own messages quote the offending bytes, which are the server's.
    const auto reply = nlohmann::json::parse(body, nullptr, false);
    // With exceptions turned off, the parser reports bad input as a discarded value, which has to
    // be tested before the value is used.
    if (reply.is_discarded()) return fail("the reply is not valid JSON");
    if (reply.is_object()) {
        const auto message = reply.find("message");
        if (message != reply.end() && message->is_object()) {
            const auto content = message->find("content");
            // An empty string counts as content and is returned. Valid JSON of another shape falls
            // through to NO_RESPONSE, which is a success, so ask_model stores that sentence as an
            // insight.
            if (content != message->end() && content->is_string()) return content->get<std::string>();
        }
    }
    return std::string(NO_RESPONSE);
}

// Works in two passes: the first strips the Markdown and shrinks blank runs, the second sanitizes
// what is left line by line. Marks are gone before blankness is judged, so a line holding only a
// code fence counts as blank.
std::string clean_reply(std::string_view reply) {
    std::string out;
    bool previous_empty = false;
    std::size_t from = 0;
    while (from < reply.size()) {
        std::size_t end = reply.find('\n', from);
        const bool last = end == std::string_view::npos;
        if (last) end = reply.size();
        std::string_view raw = reply.substr(from, end - from);
        // The carriage return goes before clean_line, whose underscore test looks at the last
        // byte: "_ok_" with a trailing return would otherwise keep its underscores.
        if (!last && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        from = end + 1;

        const std::string line = clean_line(raw);
        // Blank lines before any text are dropped, and later runs give one newline: "a", two
        // blanks and "b" become "a\n\nb\n".
        if (!line.empty()) {
            out += line;
            out += '\n';
            previous_empty = false;
        } else if (!out.empty() && !previous_empty) {
            out += '\n';
            previous_empty = true;
        }
    }
    const std::string_view kept = trim_space(out);

    // The text is drawn later, but nothing that could steer a terminal is ever stored.
    std::string clean;
    clean.reserve(kept.size());
    // Each line is sanitized without its newline, which is written back here. The `<=` lets an
    // empty text pass once; the last line sets `at` past the size and ends the loop.
    for (std::size_t at = 0; at <= kept.size();) {
        std::size_t end = kept.find('\n', at);
        if (end == std::string_view::npos) end = kept.size();
        if (at > 0) clean += '\n';
        clean += tui::sanitize(kept.substr(at, end - at));
        at = end + 1;
    }
    return clean;
}

}  // namespace lumacord::collectors::insights
