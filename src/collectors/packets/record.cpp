// The record builder: numbering, the capture time, host names, payload text, the expert level,
// and the dumps, which are made from the raw bytes when shown rather than stored.
#include <array>
#include <chrono>
#include <ctime>
#include <limits>

#include "collectors/packets/frame.hpp"
#include "collectors/packets/reverse_dns.hpp"
#include "collectors/packets/text_format.hpp"
#include "format.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::size_t dump_width = 16;
constexpr std::size_t payload_text_limit = 2048;
constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

std::int64_t clock_now_ns() {
    using namespace std::chrono;
    const auto now = system_clock::now().time_since_epoch();
    // Out of the 64-bit range (centuries away) counts as 0, as the record documents.
    constexpr auto max_s = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    const auto s = duration_cast<seconds>(now).count();
    if (s > max_s || s < -max_s) return 0;
    return duration_cast<nanoseconds>(now).count();
}

std::string display_time(std::int64_t epoch_ns) {
    // floor division: times before 1970 still give a whole second and a positive fraction.
    std::int64_t s = epoch_ns / 1'000'000'000;
    std::int64_t sub_ns = epoch_ns % 1'000'000'000;
    if (sub_ns < 0) {
        sub_ns += 1'000'000'000;
        --s;
    }
    // The local "%H:%M:%S" part is converted once per second per thread: localtime_r is the
    // costliest step of a small record.
    thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
    thread_local char hms[16] = "00:00:00";
    if (s != cached_second) {
        const std::time_t t = static_cast<std::time_t>(s);
        std::tm local{};
        if (localtime_r(&t, &local) && std::strftime(hms, sizeof hms, "%H:%M:%S", &local) > 0) cached_second = s;
    }
    return format_text(FMT_COMPILE("{}.{:03}"), hms, sub_ns / 1'000'000);
}

namespace {

// Byte classes of the payload text: counted as printable, and how each byte is shown.
enum class ByteClass : std::uint8_t { Other, Kept, Break };

constexpr std::array<ByteClass, 256> byte_classes = [] {
    std::array<ByteClass, 256> t{};
    for (int b = 0x20; b <= 0x7E; ++b) t[static_cast<std::size_t>(b)] = ByteClass::Kept;
    t['\t'] = ByteClass::Kept;
    t['\r'] = ByteClass::Break;
    t['\n'] = ByteClass::Break;
    return t;
}();

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

std::string join_dump(std::span<const std::uint8_t> raw,
                      std::string (*line)(std::size_t, std::span<const std::uint8_t>)) {
    std::string out;
    for (std::size_t i = 0; i * dump_width < raw.size(); ++i) {
        if (i) out.push_back('\n');
        out += line(i, raw.subspan(i * dump_width, std::min(dump_width, raw.size() - i * dump_width)));
    }
    return out;
}

}  // namespace

std::string hex_dump_line(std::size_t index, std::span<const std::uint8_t> chunk) {
    std::string out = format_text(FMT_COMPILE("{:04x}  "), index * dump_width);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(hex_digits[chunk[i] >> 4]);
        out.push_back(hex_digits[chunk[i] & 0x0F]);
    }
    return out;
}

std::string ascii_dump_line(std::size_t index, std::span<const std::uint8_t> chunk) {
    return format_text(FMT_COMPILE("{:04x}  {}"), index * dump_width, printable_ascii(chunk));
}

std::string PacketRecord::hex_dump() const { return join_dump(raw, hex_dump_line); }

std::string PacketRecord::payload_preview() const {
    if (!payload_text.empty() || payload_offset >= raw.size()) return payload_text;
    return describe_payload(std::span<const std::uint8_t>(raw).subspan(payload_offset));
}
std::string PacketRecord::ascii_dump() const { return join_dump(raw, ascii_dump_line); }

namespace {

// A heap block as glibc's malloc lays it out: an 8-byte size header, rounded up to 16 bytes.
constexpr std::size_t heap_block(std::size_t bytes) { return bytes == 0 ? 0 : (bytes + 8 + 15) / 16 * 16; }

// A string short enough for its own inline buffer (15 characters in libstdc++) holds no block.
std::size_t text_weight(const std::string& text) {
    return text.capacity() > std::string().capacity() ? heap_block(text.capacity() + 1) : 0;
}

}  // namespace

std::size_t record_weight(const PacketRecord& r) {
    if (r.weight != 0) return r.weight;
    // make_shared puts the record in one block with its control part: a vtable pointer and two counts.
    constexpr std::size_t control = sizeof(void*) + 2 * sizeof(int);
    std::size_t weight = heap_block(sizeof(PacketRecord) + control) + heap_block(r.raw.capacity());
    for (const std::string* text : {&r.time, &r.src, &r.dst, &r.protocol, &r.info, &r.payload_text})
        weight += text_weight(*text);
    if (r.src_host) weight += text_weight(*r.src_host);
    if (r.dst_host) weight += text_weight(*r.dst_host);
    weight += heap_block(r.details.capacity() * sizeof(std::string));
    for (const auto& line : r.details) weight += text_weight(line);
    return weight;
}

bool counted_dns(const PacketRecord& record) { return record.protocol == "DNS" && !record.own_lookup; }

bool dns_error(const PacketRecord& record) {
    return counted_dns(record) && record.dns_rcode && *record.dns_rcode != rcode_no_error;
}

std::string payload_preview_text(std::span<const std::uint8_t> payload) {
    std::string out;
    out.reserve(payload.size());
    for (std::uint8_t b : payload) {
        switch (byte_classes[b]) {
            case ByteClass::Kept: out.push_back(static_cast<char>(b)); break;
            case ByteClass::Break: out.push_back('\n'); break;
            case ByteClass::Other: out += "·"; break;
        }
    }
    return out;
}

std::string describe_payload(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return {};
    const auto head = payload.first(std::min(payload.size(), payload_text_limit));
    std::size_t printable = 0;
    for (std::uint8_t b : head) printable += byte_classes[b] != ByteClass::Other;
    if (!(static_cast<double>(printable) / static_cast<double>(head.size()) > 0.7))
        return format_text(FMT_COMPILE("[{} bytes binary data]"), payload.size());

    // The preview with each run of line breaks made one, in one pass, into a buffer of the size
    // it can at most reach ("·" takes two bytes).
    std::string text(head.size() + (head.size() - printable), '\0');
    char* out = text.data();
    for (std::uint8_t b : head) {
        switch (byte_classes[b]) {
            case ByteClass::Kept: *out++ = static_cast<char>(b); break;
            case ByteClass::Break:
                if (out == text.data() || out[-1] != '\n') *out++ = '\n';
                break;
            case ByteClass::Other:
                *out++ = '\xC2';
                *out++ = '\xB7';
                break;
        }
    }
    text.resize(static_cast<std::size_t>(out - text.data()));
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    if (payload.size() > payload_text_limit)
        return format_text(FMT_COMPILE("{}\n… ({} bytes total)"), std::string_view(text).substr(begin, end - begin), payload.size());
    text.erase(end);
    text.erase(0, begin);
    return text;
}

ExpertLevel expert_level(std::string_view protocol, std::string_view info, std::optional<std::uint8_t> flags,
                         std::optional<std::uint8_t> dns_rcode) {
    auto has = [&](std::string_view word) { return info.find(word) != std::string_view::npos; };
    if (flags) {
        if (*flags & 0x04) return ExpertLevel::Error;
        if ((*flags & 0x02) && !(*flags & 0x10)) return ExpertLevel::Chat;
        if (*flags & 0x01) return ExpertLevel::Note;
    }
    if (protocol == "DNS") {
        if (!dns_rcode) return ExpertLevel::Chat;
        if (*dns_rcode == rcode_server_failure || *dns_rcode == rcode_name_error || *dns_rcode == rcode_refused)
            return ExpertLevel::Error;
        if (*dns_rcode == rcode_format_error) return ExpertLevel::Warning;
        return ExpertLevel::Note;
    }
    if (protocol == "ARP") return ExpertLevel::Chat;
    const bool icmp = protocol == "ICMP" || protocol == "ICMPv6";
    if (icmp && (has("Unreachable") || has("Time Exceeded"))) return ExpertLevel::Warning;
    if (icmp && has("Redirect")) return ExpertLevel::Note;
    if (has("Win=0 ") || has("Win=0,")) return ExpertLevel::Warning;
    if (protocol == "TLS") {
        if (has("Client Hello")) return ExpertLevel::Chat;
        if (has("Server Hello")) return ExpertLevel::Note;
        return ExpertLevel::Chat;
    }
    if (protocol == "HTTP" && (has("HTTP/1.1 4") || has("HTTP/1.1 5") || has("HTTP/1.0 4") || has("HTTP/1.0 5")))
        return ExpertLevel::Warning;
    return ExpertLevel::Chat;
}

void add_host_line(std::vector<std::string>& details, std::string_view src, std::string_view dst,
                   const std::optional<std::string>& src_host, const std::optional<std::string>& dst_host) {
    if (!src_host && !dst_host) return;
    details.push_back(format_text(FMT_COMPILE("DNS: {} → {}"), src_host ? std::string_view(*src_host) : src,
                                  dst_host ? std::string_view(*dst_host) : dst));
}

PacketRecord build_packet_record(PacketCounter& counter, DissectedLayers layers, std::span<const std::uint8_t> frame,
                                 const DnsResolver& dns, std::optional<std::int64_t> captured_at_ns) {
    // Held for the whole build, so numbers follow the order records are completed in.
    std::lock_guard guard(counter.lock);
    PacketRecord r;
    r.number = ++counter.last;
    r.timestamp_ns = captured_at_ns ? *captured_at_ns : clock_now_ns();
    r.time = display_time(r.timestamp_ns);
    r.src_host = dns.lookup(layers.src);
    r.dst_host = dns.lookup(layers.dst);
    // The payload is the frame's tail: its place is kept, the text is made only when wanted.
    r.payload_offset = static_cast<std::uint32_t>(layers.payload.empty() ? frame.size()
                                                                         : layers.payload.data() - frame.data());
    if (!layers.details.empty()) {
        r.payload_text = describe_payload(layers.payload);
        add_host_line(layers.details, layers.src, layers.dst, r.src_host, r.dst_host);
    }
    r.expert = expert_level(layers.protocol, layers.info, layers.tcp_flags, layers.dns_rcode);
    r.raw.assign(frame.begin(), frame.end());
    r.length = static_cast<std::uint32_t>(std::min<std::size_t>(frame.size(), std::numeric_limits<std::uint32_t>::max()));
    r.src = std::move(layers.src);
    r.dst = std::move(layers.dst);
    r.protocol = std::move(layers.protocol);
    r.info = std::move(layers.info);
    r.details = std::move(layers.details);
    r.src_port = layers.src_port;
    r.dst_port = layers.dst_port;
    r.tcp_flags = layers.tcp_flags;
    r.dns_id = layers.dns_id;
    r.dns_rcode = layers.dns_rcode;
    return r;
}

}  // namespace lumacord::collectors::packets
