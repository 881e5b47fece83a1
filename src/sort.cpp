/*
 * Decides the order of rows in the connection, process and interface tables. A column title picks
 * the comparison, which yields a three-way order; directed() then turns it round for descending
 * columns, and the result is the "comes before" answer a sort needs. Text, addresses and
 * floating-point rates each have a helper that gives a consistent order even for odd input such as
 * NaN or unparsable addresses. The two comparisons at the end have a fixed direction and put
 * connections with the same host or process next to each other. Nothing here keeps state.
 */
#include "sort.hpp"

#include <arpa/inet.h>

#include <bit>
#include <limits>
#include <string>

#include "collectors/command.hpp"
#include "format.hpp"
#include "theme.hpp"

namespace lumacord::sort {

namespace {

// The result is reduced to a strong ordering, because compare() returns an int whose size means
// nothing.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
    // char_traits<char> compares as unsigned char, like memcmp; a prefix comes first.
    return a.compare(b) <=> 0;
}

// The cast matters: where char is signed, bytes from 0x80 up are negative and would pass as ASCII.
bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Text that is not a number, or is above 65535, counts as port 0 and so sorts with the lowest.
std::uint16_t parse_port(std::string_view text) {
    return static_cast<std::uint16_t>(collectors::command::parse_unsigned_decimal(text, 65535).value_or(0));
}


std::strong_ordering compare_ip(const IpAddress& a, const IpAddress& b) {
    if (a.v6 != b.v6) return a.v6 ? std::strong_ordering::greater : std::strong_ordering::less;
    return a.bytes <=> b.bytes;
}

// `0 <=> order` swaps less and greater and leaves equal alone. Negating the final bool instead
// would make tied rows each come before the other, which breaks std::sort.
std::strong_ordering directed(std::strong_ordering order, bool ascending) {
    return ascending ? order : 0 <=> order;
}

std::strong_ordering compare_optional_pid(const std::optional<std::uint32_t>& a,
                                          const std::optional<std::uint32_t>& b) {
    // A missing pid comes before every pid.
    return a <=> b;
}

// The pointer refers into the caller's span and is valid only as long as its elements are.
const InterfaceInfo* find_info(std::span<const InterfaceInfo> infos, std::string_view name) {
    for (const auto& info : infos)
        if (info.name == name) return &info;
    return nullptr;
}

// An unknown interface and one without an IPv4 address both give empty text, which
// compare_ip_texts places before real addresses.
std::string_view ipv4_of(std::span<const InterfaceInfo> infos, std::string_view name) {
    const InterfaceInfo* info = find_info(infos, name);
    if (!info || !info->ipv4) return {};
    return *info->ipv4;
}

}  // namespace

// An index past the end gives an empty title, which matches no column below, so all rows then
// compare equal.
std::string_view column_title(std::span<const std::string_view> columns, std::size_t column) {
    return column < columns.size() ? columns[column] : std::string_view{};
}

std::map<std::uint8_t, SortState> default_sort_states() {
    return {
        {CONNECTIONS_TAB, SortState{0, true}},
        {INTERFACES_TAB, SortState{3, false}},
        {PROCESSES_TAB, SortState{5, false}},
    };
}

// Case is ignored first and used only to break ties, so "eth0" and "ETH0" stay together but keep a
// fixed order, "ETH0" first. Equal therefore means identical bytes.
std::strong_ordering compare_text_ci(std::string_view a, std::string_view b) {
    if (is_ascii(a) && is_ascii(b)) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
            const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
            if (x != y) return x <=> y;
        }
        // With the common part equal, the shorter text goes first: "eth" before "eth0".
        if (a.size() != b.size()) return a.size() <=> b.size();
    } else {
        // UTF-8 byte order is code point order, so the lowered texts compare as characters.
        if (auto order = compare_bytes(lowercase(a), lowercase(b)); order != 0) return order;
    }
    return compare_bytes(a, b);
}

// Gives every double a place, NaN included, by comparing bit patterns as integers; plain < is
// inconsistent with NaN and would break a sort. Positive values already rise with their bits, and
// -0.0 comes just before 0.0.
std::strong_ordering compare_total(double a, double b) {
    auto key = [](double v) {
        auto bits = std::bit_cast<std::int64_t>(v);
        // Negative values have their magnitude bits flipped so that they count downwards.
        bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
        return bits;
    };
    return key(a) <=> key(b);
}

// Tries IPv4 first; v6 tells the families apart, since an IPv4 address fills only the first four
// bytes.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // inet_pton wants a terminated string; an embedded NUL would cut the text short.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string z(text);
    IpAddress out;
    if (::inet_pton(AF_INET, z.c_str(), out.bytes.data()) == 1) return out;
    if (::inet_pton(AF_INET6, z.c_str(), out.bytes.data()) == 1) {
        out.v6 = true;
        return out;
    }
    return std::nullopt;
}

AddressSortKey address_sort_key(std::string_view text) {
    if (text.empty() || text == "*:*") return {};
    // The bracketed form must be tried first, because the address itself contains colons.
    if (auto p = text.find("]:"); p != std::string_view::npos) {
        AddressSortKey key;
        if (p >= 1) key.address = parse_ip_address(text.substr(1, p - 1));
        key.port = parse_port(text.substr(p + 2));
        return key;
    }
    if (auto p = text.rfind(':'); p != std::string_view::npos) {
        const std::string_view host = text.substr(0, p);
        const std::string_view port = text.substr(p + 1);
        AddressSortKey key;
        if (host != "*") key.address = parse_ip_address(host);
        key.port = port == "*" ? 0 : parse_port(port);
        return key;
    }
    // No colon is left at this point, so the text has no port part.
    return AddressSortKey{parse_ip_address(text), 0};
}

// Orders by address and then by port as a number, so port 80 comes before 443. Rows without a
// usable address go before all others and are ordered among themselves by their text.
std::strong_ordering compare_addresses(std::string_view a, std::string_view b) {
    const AddressSortKey ka = address_sort_key(a);
    const AddressSortKey kb = address_sort_key(b);
    if (!ka.address && !kb.address) {
        if (auto order = compare_bytes(a, b); order != 0) return order;
        return ka.port <=> kb.port;
    }
    if (!ka.address) return std::strong_ordering::less;
    if (!kb.address) return std::strong_ordering::greater;
    if (auto order = compare_ip(*ka.address, *kb.address); order != 0) return order;
    return ka.port <=> kb.port;
}

std::strong_ordering compare_ip_texts(std::string_view a, std::string_view b) {
    const auto ia = parse_ip_address(a);
    const auto ib = parse_ip_address(b);
    if (!ia && !ib) return compare_bytes(a, b);
    if (!ia) return std::strong_ordering::less;
    if (!ib) return std::strong_ordering::greater;
    return compare_ip(*ia, *ib);
}

// The titles must match the column headings exactly; an unknown one leaves every pair equal. A
// missing process name counts as empty text and a missing rate as 0, so both come first when
// ascending.
bool compare_connections(std::string_view title, bool ascending, const Connection& a, const Connection& b) {
    std::strong_ordering order = std::strong_ordering::equal;
    if (title == "Process") {
        order = compare_text_ci(a.process_name.value_or(""), b.process_name.value_or(""));
    } else if (title == "PID") {
        order = compare_optional_pid(a.pid, b.pid);
    } else if (title == "Proto") {
        order = compare_text_ci(a.protocol, b.protocol);
    } else if (title == "State") {
        // ss prints "TIME-WAIT" where other sources say "TIME_WAIT": one state, one place.
        order = compare_text_ci(state_name_key(a.state), state_name_key(b.state));
    } else if (title == "Local Address") {
        order = compare_addresses(a.local_addr, b.local_addr);
    } else if (title == "Remote Address") {
        order = compare_addresses(a.remote_addr, b.remote_addr);
    } else if (title == "Down/Up") {
        order = compare_total(a.rx_rate.value_or(0) + a.tx_rate.value_or(0),
                              b.rx_rate.value_or(0) + b.tx_rate.value_or(0));
    }
    return directed(order, ascending) < 0;
}

bool compare_processes(std::string_view title, bool ascending, const ProcessBandwidth& a, const ProcessBandwidth& b) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::strong_ordering order = std::strong_ordering::equal;
    if (title == "Process") {
        order = compare_text_ci(a.process_name, b.process_name);
    } else if (title == "PID") {
        order = compare_optional_pid(a.pid, b.pid);
    } else if (title == "Conns") {
        order = a.connection_count <=> b.connection_count;
    } else if (title == "Rx Rate") {
        order = compare_total(a.rx_rate, b.rx_rate);
    } else if (title == "Tx Rate") {
        order = compare_total(a.tx_rate, b.tx_rate);
    } else if (title == "Total Rate") {
        order = compare_total(a.rx_rate + a.tx_rate, b.rx_rate + b.tx_rate);
    } else if (title == "Rx Total") {
        order = a.rx_bytes <=> b.rx_bytes;
    } else if (title == "Tx Total") {
        order = a.tx_bytes <=> b.tx_bytes;
    } else if (title == "RTT") {
        // A process without a measured RTT counts as infinitely slow, so it comes last when
        // ascending instead of looking like the fastest.
        order = compare_total(a.rtt_ms.value_or(inf), b.rtt_ms.value_or(inf));
    } else if (title == "CPU%") {
        order = compare_total(a.cpu_percent.value_or(0), b.cpu_percent.value_or(0));
    }
    return directed(order, ascending) < 0;
}

// The address is not part of InterfaceStats, so the "IP" column looks it up in infos by name for
// both rows of each comparison.
bool compare_interfaces(std::span<const InterfaceInfo> infos, std::string_view title, bool ascending,
                        const InterfaceStats& a, const InterfaceStats& b) {
    std::strong_ordering order = std::strong_ordering::equal;
    if (title == "Iface") {
        order = compare_text_ci(a.name, b.name);
    } else if (title == "IP") {
        order = compare_ip_texts(ipv4_of(infos, a.name), ipv4_of(infos, b.name));
    } else if (title == "Role") {
        order = compare_text_ci(collectors::traffic::interface_kind(a.name), collectors::traffic::interface_kind(b.name));
    } else if (title == "RX/s") {
        order = compare_total(a.rx_rate, b.rx_rate);
    } else if (title == "TX/s") {
        order = compare_total(a.tx_rate, b.tx_rate);
    } else if (title == "RX Total") {
        order = a.rx_bytes <=> b.rx_bytes;
    } else if (title == "TX Total") {
        order = a.tx_bytes <=> b.tx_bytes;
    }
    return directed(order, ascending) < 0;
}

// Connections to one host end up side by side, ordered within it by the full address text and then
// by process. The "~" for a missing name sorts after ASCII letters and digits, so unnamed
// processes come last.
bool compare_by_remote_host(const Connection& a, const Connection& b) {
    if (auto order = compare_text_ci(host_part(a.remote_addr),
                                     host_part(b.remote_addr));
        order != 0)
        return order < 0;
    if (auto order = compare_bytes(a.remote_addr, b.remote_addr); order != 0) return order < 0;
    return compare_text_ci(a.process_name.value_or("~"), b.process_name.value_or("~")) < 0;
}

bool compare_by_process(const Connection& a, const Connection& b) {
    if (auto order = compare_text_ci(a.process_name.value_or("~"), b.process_name.value_or("~")); order != 0)
        return order < 0;
    // The busiest connection of a process first.
    if (auto order = compare_total(b.rx_rate.value_or(0), a.rx_rate.value_or(0)); order != 0) return order < 0;
    return compare_bytes(a.remote_addr, b.remote_addr) < 0;
}

}  // namespace lumacord::sort
