// Sorting of the Connections, Interfaces and Processes tables: the column each tab is sorted by,
// the column titles, and the row orders. Every comparator is a strict "sorts before" predicate for
// std::stable_sort, so rows it cannot tell apart keep their input order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "collectors/connections.hpp"
#include "collectors/process_bandwidth.hpp"
#include "collectors/traffic.hpp"

namespace lumacord::sort {

using collectors::connections::Connection;
using collectors::process_bandwidth::ProcessBandwidth;
using collectors::traffic::InterfaceInfo;
using collectors::traffic::InterfaceStats;

struct SortState {
    std::size_t column = 0;  // index into the tab's column table
    bool ascending = true;

    bool operator==(const SortState&) const = default;
};

// Tab indexes (the order of the tab bar) of the three sortable tabs.
inline constexpr std::uint8_t CONNECTIONS_TAB = 1;
inline constexpr std::uint8_t INTERFACES_TAB = 2;
inline constexpr std::uint8_t PROCESSES_TAB = 7;

inline constexpr std::array<std::string_view, 7> CONNECTION_SORT_COLUMNS = {
    "Process", "PID", "Proto", "State", "Local Address", "Remote Address", "Down/Up"};
inline constexpr std::array<std::string_view, 7> INTERFACE_SORT_COLUMNS = {
    "Iface", "IP", "Role", "RX/s", "TX/s", "RX Total", "TX Total"};
inline constexpr std::array<std::string_view, 10> PROCESS_SORT_COLUMNS = {
    "Process", "PID", "Conns", "Rx Rate", "Tx Rate", "Total Rate", "Rx Total", "Tx Total", "RTT", "CPU%"};

// The title of a column index; the empty title (which orders nothing) past the table's end.
std::string_view column_title(std::span<const std::string_view> columns, std::size_t column);

// Tab index -> sort state: Connections by process ascending, Interfaces by RX/s and Processes by
// total rate, both descending. Other tabs have no entry.
std::map<std::uint8_t, SortState> default_sort_states();

// Lower-cased character by character first; texts equal that way fall back to their bytes, so
// "Apple" sorts just before "apple".
std::strong_ordering compare_text_ci(std::string_view a, std::string_view b);

// The IEEE total order: -NaN, -inf, negatives, -0, +0, positives, +inf, +NaN.
std::strong_ordering compare_total(double a, double b);

// An IPv4 or IPv6 address as a number in network byte order.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

    bool operator==(const IpAddress&) const = default;
};

// Strict numeric forms only: dotted-quad IPv4, or IPv6 without a zone.
std::optional<IpAddress> parse_ip_address(std::string_view text);

struct AddressSortKey {
    std::optional<IpAddress> address;
    std::uint16_t port = 0;

    bool operator==(const AddressSortKey&) const = default;
};

// The address and port of a socket address as ss prints it (10.0.0.5:443, [::1]:631, *:*).
AddressSortKey address_sort_key(std::string_view text);
// Addressless texts first (by bytes, then port), then IPv4, then IPv6, numerically, then by port.
std::strong_ordering compare_addresses(std::string_view a, std::string_view b);
// Unparsable texts first (by bytes), then IPv4, then IPv6, numerically.
std::strong_ordering compare_ip_texts(std::string_view a, std::string_view b);

// By the column title; an unknown title makes every pair equal. `ascending` false reverses the
// whole comparison, so missing values move from first to last.
bool compare_connections(std::string_view title, bool ascending, const Connection& a, const Connection& b);
bool compare_processes(std::string_view title, bool ascending, const ProcessBandwidth& a, const ProcessBandwidth& b);
bool compare_interfaces(std::span<const InterfaceInfo> infos, std::string_view title, bool ascending,
                        const InterfaceStats& a, const InterfaceStats& b);

// The Connections tab's groupings, without a direction.
// Remote: host part of the remote address, then the whole remote address, then the process
// (a missing one as "~").
bool compare_by_remote_host(const Connection& a, const Connection& b);
// Process: the process name (a missing one as "~", after letters and digits), then the busiest
// receive rate first, then the remote address.
bool compare_by_process(const Connection& a, const Connection& b);

}  // namespace lumacord::sort
