/*
 * Checks the orderings behind the connection, process and interface tables, from the text, number
 * and address comparisons up to whole columns and groupings. Most table tests build a few rows,
 * pass them through a stable sort with one comparator, and compare the resulting names or remote
 * addresses with a literal list. Because the sort is stable, the expected lists also show which
 * rows tie: those stay in input order. Several inputs are therefore arranged so that a tie and a
 * real decision give different results.
 */
#include "sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace lumacord::sort {
namespace {

// Only the fields a test varies are parameters; the fixed protocol, local address and state are
// equal in all rows, so they cannot decide an order unless a test overwrites them.
Connection conn(std::string process, std::optional<std::uint32_t> pid = {}, std::string remote = "*:*",
                std::optional<double> rx = {}, std::optional<double> tx = {}) {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.0.0.2:5000";
    c.remote_addr = std::move(remote);
    c.state = "ESTABLISHED";
    c.pid = pid;
    // An empty name leaves process_name unset, which is how the tests build a connection without a
    // known process.
    if (!process.empty()) c.process_name = std::move(process);
    c.rx_rate = rx;
    c.tx_rate = tx;
    return c;
}

// Takes the rows by value, so a test can sort the same input again by another column or direction.
// The sort must stay stable, as expectations with tied rows rely on input order.
template <class T, class Less>
std::vector<T> sorted(std::vector<T> rows, Less less) {
    std::stable_sort(rows.begin(), rows.end(), less);
    return rows;
}

// The direction goes into compare_connections instead of reversing the sorted result. Reversing
// would also flip tied rows, which the descending expectations keep in input order.
auto by_connections(std::string_view title, bool ascending) {
    return [=](const Connection& a, const Connection& b) { return compare_connections(title, ascending, a, b); };
}

auto by_processes(std::string_view title, bool ascending) {
    return [=](const ProcessBandwidth& a, const ProcessBandwidth& b) {
        return compare_processes(title, ascending, a, b);
    };
}

// The span only refers to the facts, so the vector behind it must outlive the returned comparator.
// Tests of columns that need no facts leave it empty.
auto by_interfaces(std::string_view title, bool ascending, std::span<const InterfaceInfo> infos = {}) {
    return [=](const InterfaceStats& a, const InterfaceStats& b) {
        return compare_interfaces(infos, title, ascending, a, b);
    };
}

// The rows' names run together, one letter each in most tables.
std::string names(const std::vector<Connection>& rows) {
    std::string out;
    // Dereferences the optional, so each row passed here needs a process name; tests with nameless
    // rows use remotes or their own helper instead.
    for (const auto& c : rows) out += *c.process_name;
    return out;
}
std::string names(const std::vector<ProcessBandwidth>& rows) {
    std::string out;
    for (const auto& p : rows) out += p.process_name;
    return out;
}
std::string names(const std::vector<InterfaceStats>& rows) {
    std::string out;
    for (const auto& s : rows) out += s.name;
    return out;
}

std::vector<std::string> remotes(const std::vector<Connection>& rows) {
    std::vector<std::string> out;
    for (const auto& c : rows) out.push_back(c.remote_addr);
    return out;
}

// The map is keyed by tab number, and each state is a column index plus an ascending flag.
TEST(SortStates, DefaultsCoverTheThreeSortableTabs) {
    const auto states = default_sort_states();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states.at(1), (SortState{0, true}));
    EXPECT_EQ(states.at(2), (SortState{3, false}));
    EXPECT_EQ(states.at(7), (SortState{5, false}));
    // Looking the indexes up in the title tables ties the two together: moving "RX/s" away from
    // index 3 without changing the default for tab 2 fails here.
    EXPECT_EQ(CONNECTION_SORT_COLUMNS[states.at(1).column], "Process");
    EXPECT_EQ(INTERFACE_SORT_COLUMNS[states.at(2).column], "RX/s");
    EXPECT_EQ(PROCESS_SORT_COLUMNS[states.at(7).column], "Total Rate");
}

TEST(CompareTextCi, CaseFoldsFirstAndBreaksTiesByBytes) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering want;
    };
    // In plain byte order "apple" (0x61) would come after "Banana" (0x42), and "app" after
    // "Apple"; folding first reverses both. The "~" row matters to the host grouping below, where
    // a missing process sorts as "~" and so lands after names that begin with a letter.
    const Case cases[] = {
        {"Apple", "apple", std::strong_ordering::less},  // equal folded: 'A' (0x41) < 'a'
        {"apple", "Banana", std::strong_ordering::less},  // case-insensitive, not byte order
        {"app", "Apple", std::strong_ordering::less},     // a prefix comes first
        {"~", "zeta", std::strong_ordering::greater},      // "~" sorts after letters
        {"Äpfel", "äpfel", std::strong_ordering::less},    // non-ASCII folds too
        {"äb", "ÄA", std::strong_ordering::greater},
        {"same", "same", std::strong_ordering::equal},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_text_ci(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The built-in < is false whenever a NaN is involved and treats -0.0 and 0.0 as equal, so it gives
// a sort no consistent place for NaN. The total order runs from negative NaN to positive NaN, and
// checking each neighbouring pair covers the list.
TEST(CompareTotal, GivesNanAndZeroSignsAPlace) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> order = {-nan, -inf, -1.0, -0.0, 0.0, 1.0, inf, nan};
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        EXPECT_EQ(compare_total(order[i], order[i + 1]), std::strong_ordering::less) << i;
    EXPECT_EQ(compare_total(nan, nan), std::strong_ordering::equal);
}

TEST(AddressSortKey, SplitsHostAndPort) {
    struct Case {
        const char* text;
        std::optional<const char*> address;  // re-parsed to compare
        std::uint16_t port;
    };
    const Case cases[] = {
        {"[fe80::1]:22", "fe80::1", 22},
        {"[::1]:631", "::1", 631},
        {"1.2.3.4:*", "1.2.3.4", 0},
        {"1.2.3.4:+80", "1.2.3.4", 80},
        {"1.2.3.4:99999", "1.2.3.4", 0},
        {"1.2.3.4:+", "1.2.3.4", 0},
        {"*:53", std::nullopt, 53},
        {"*:*", std::nullopt, 0},
        {"", std::nullopt, 0},
        {"0.0.0.0%lab0:68", std::nullopt, 68},   // ss's scoped wildcard is no plain address
        {"[fe80::1%lab0]:22", std::nullopt, 22},
        {"]:80", std::nullopt, 80},
        {"10.0.0.1", "10.0.0.1", 0},
        {"localhost", std::nullopt, 0},
        {"01.2.3.4:1", std::nullopt, 1},         // no octal-looking forms
    };
    for (const auto& c : cases) {
        const auto key = address_sort_key(c.text);
        EXPECT_EQ(key.port, c.port) << c.text;
        if (c.address)
            EXPECT_EQ(key.address, parse_ip_address(*c.address)) << c.text;
        else
            EXPECT_FALSE(key.address) << c.text;
    }
}

TEST(CompareConnections, RemoteAddressOrdersNumericallyWithAddresslessFirst) {
    const std::vector<Connection> rows = {
        conn("a", {}, "[::1]:631"),   conn("b", {}, "10.0.0.1:443"), conn("c", {}, "9.9.9.9:53"),
        conn("d", {}, "10.0.0.1:22"), conn("e", {}, "*:*"),           conn("f", {}, "*:53"),
    };
    EXPECT_EQ(remotes(sorted(rows, by_connections("Remote Address", true))),
              (std::vector<std::string>{"*:*", "*:53", "9.9.9.9:53", "10.0.0.1:22", "10.0.0.1:443", "[::1]:631"}));
    EXPECT_EQ(remotes(sorted(rows, by_connections("Remote Address", false))),
              (std::vector<std::string>{"[::1]:631", "10.0.0.1:443", "10.0.0.1:22", "9.9.9.9:53", "*:53", "*:*"}));
}

TEST(CompareConnections, MissingPidFirstAscendingLastDescending) {
    const std::vector<Connection> rows = {conn("x", 10), conn("x"), conn("x", 1), conn("x", 2)};
    auto pids = [](const std::vector<Connection>& v) {
        std::vector<std::optional<std::uint32_t>> out;
        for (const auto& c : v) out.push_back(c.pid);
        return out;
    };
    using P = std::vector<std::optional<std::uint32_t>>;
    // Numeric order puts 2 before 10, which text order would not. The missing PID acts as a value
    // below every number, so it changes ends with the direction.
    EXPECT_EQ(pids(sorted(rows, by_connections("PID", true))), (P{std::nullopt, 1, 2, 10}));
    EXPECT_EQ(pids(sorted(rows, by_connections("PID", false))), (P{10, 2, 1, std::nullopt}));
}

TEST(CompareConnections, OtherColumns) {
    // State: ss's dash and the underscore spelling are one state, in input order.
    Connection tw_dash = conn("a"), tw_under = conn("b"), listen = conn("c"), estab = conn("d");
    tw_dash.state = "TIME-WAIT";
    tw_under.state = "TIME_WAIT";
    listen.state = "LISTEN";
    estab.state = "ESTABLISHED";
    // ESTABLISHED (d) and LISTEN (c) come first by text. The two TIME-WAIT spellings then tie, so
    // swapping a and b in the input swaps them in the result: "dcba" here, "dcab" on the next
    // check.
    EXPECT_EQ(names(sorted(std::vector{tw_under, listen, tw_dash, estab}, by_connections("State", true))), "dcba");
    EXPECT_EQ(names(sorted(std::vector{tw_dash, listen, tw_under, estab}, by_connections("State", true))), "dcab");

    // Down/Up sums both rates, a missing one counting 0; equal sums keep their order.
    const std::vector<Connection> rates = {conn("a", {}, "*:*", 5.0, 5.0), conn("b", {}, "*:*", {}, 3.0),
                                           conn("c", {}, "*:*", 10.0), conn("d")};
    // The sums are a = 10, b = 3, c = 10 and d = 0. Since a and c tie, a stays ahead of c in both
    // directions, so the descending result is "acbd" and not the reverse of "dbac".
    EXPECT_EQ(names(sorted(rates, by_connections("Down/Up", true))), "dbac");
    EXPECT_EQ(names(sorted(rates, by_connections("Down/Up", false))), "acbd");

    // Process: case-insensitive, a missing name as the empty text.
    const std::vector<Connection> procs = {conn("sshd"), conn(""), conn("Chrome"), conn("curl")};
    // The "-" is only how this helper shows a missing name; the comparator sees the empty text,
    // which is why that row comes first.
    auto process_names = [](const std::vector<Connection>& v) {
        std::vector<std::string> out;
        for (const auto& c : v) out.push_back(c.process_name.value_or("-"));
        return out;
    };
    EXPECT_EQ(process_names(sorted(procs, by_connections("Process", true))),
              (std::vector<std::string>{"-", "Chrome", "curl", "sshd"}));

    // An unknown title (a column past the table) keeps the input order.
    EXPECT_EQ(process_names(sorted(procs, by_connections("", true))), process_names(procs));
    EXPECT_EQ(process_names(sorted(procs, by_connections("Nope", false))), process_names(procs));
}

TEST(CompareProcesses, RttAndCpuMissingValues) {
    auto proc = [](const char* name, std::optional<double> rtt, std::optional<double> cpu) {
        ProcessBandwidth p;
        p.process_name = name;
        p.rtt_ms = rtt;
        p.cpu_percent = cpu;
        return p;
    };
    const std::vector<ProcessBandwidth> rows = {proc("a", {}, {}), proc("b", 20.0, 1.0), proc("c", 5.0, 0.0),
                                                proc("d", {}, 3.0)};
    // A missing RTT sorts above every number, unlike a missing PID: ascending gives 5 (c), 20 (b),
    // then a and d. Descending puts a and d in front, still in input order because they tie.
    EXPECT_EQ(names(sorted(rows, by_processes("RTT", true))), "cbad");
    EXPECT_EQ(names(sorted(rows, by_processes("RTT", false))), "adbc");
    // Missing CPU counts as 0, so it ties with c's 0.0 and keeps its place before it.
    EXPECT_EQ(names(sorted(rows, by_processes("CPU%", true))), "acbd");
}

TEST(CompareProcesses, RatesTotalsAndCounts) {
    auto proc = [](const char* name, double rx, double tx, std::uint64_t rx_bytes, std::uint32_t conns) {
        ProcessBandwidth p;
        p.process_name = name;
        p.rx_rate = rx;
        p.tx_rate = tx;
        p.rx_bytes = rx_bytes;
        p.connection_count = conns;
        return p;
    };
    const std::vector<ProcessBandwidth> rows = {proc("a", 1, 9, 300, 2), proc("b", 6, 0, 100, 5),
                                                proc("c", 3, 3, 200, 1)};
    // The totals are a = 1 + 9 = 10, b = 6 + 0 = 6 and c = 3 + 3 = 6, so b and c tie and keep
    // their input order. In the other columns checked here the three values differ, so those
    // results do not depend on stability.
    EXPECT_EQ(names(sorted(rows, by_processes("Total Rate", false))), "abc");
    EXPECT_EQ(names(sorted(rows, by_processes("Rx Rate", false))), "bca");
    EXPECT_EQ(names(sorted(rows, by_processes("Tx Rate", true))), "bca");
    EXPECT_EQ(names(sorted(rows, by_processes("Rx Total", true))), "bca");
    EXPECT_EQ(names(sorted(rows, by_processes("Conns", true))), "cab");
}

TEST(CompareInterfaces, IpUsesTheFirstFactsEntryAndIpOrder) {
    std::vector<InterfaceInfo> infos(5);
    infos[0].name = "eth1";
    infos[0].ipv4 = "192.168.1.1";
    infos[1].name = "eth0";
    infos[1].ipv4 = "10.0.0.2";
    infos[2].name = "eth0";  // a later entry of the same name is not looked at
    infos[2].ipv4 = "1.1.1.1";
    infos[3].name = "tun0";  // no IPv4 address
    infos[4].name = "weird";
    infos[4].ipv4 = "fd00::1";
    auto stats = [](const char* name) {
        InterfaceStats s;
        s.name = name;
        return s;
    };
    const std::vector<InterfaceStats> rows = {stats("weird"), stats("eth1"), stats("nofacts"), stats("eth0"),
                                              stats("tun0")};
    auto name_list = [](const std::vector<InterfaceStats>& v) {
        std::vector<std::string> out;
        for (const auto& s : v) out.push_back(s.name);
        return out;
    };
    // Rows without a usable address come first, whether they have no facts entry (nofacts) or an
    // entry without an address (tun0); they tie and keep input order. An IPv6 text in the ipv4
    // field is still parsed, and sorts after the IPv4 addresses.
    EXPECT_EQ(name_list(sorted(rows, by_interfaces("IP", true, infos))),
              (std::vector<std::string>{"nofacts", "tun0", "eth0", "eth1", "weird"}));
    // Role: "loopback" < "vpn" < "wifi" < "—".
    const std::vector<InterfaceStats> roles = {stats("wlan0"), stats("veth9"), stats("wg0"), stats("lo")};
    EXPECT_EQ(name_list(sorted(roles, by_interfaces("Role", true, infos))),
              (std::vector<std::string>{"lo", "wg0", "wlan0", "veth9"}));
}

TEST(CompareInterfaces, RatesAndTotals) {
    auto stats = [](const char* name, double rx, double tx, std::uint64_t rx_bytes) {
        InterfaceStats s;
        s.name = name;
        s.rx_rate = rx;
        s.tx_rate = tx;
        s.rx_bytes = rx_bytes;
        return s;
    };
    const std::vector<InterfaceStats> rows = {stats("b", 10, 1, 5), stats("A", 30, 0, 1), stats("c", 20, 2, 9)};
    // Received rates are A = 30, c = 20 and b = 10. The input order b, A, c matches none of the
    // expected results, so a comparator that left the rows alone would fail every check.
    EXPECT_EQ(names(sorted(rows, by_interfaces("RX/s", false))), "Acb");
    EXPECT_EQ(names(sorted(rows, by_interfaces("TX/s", true))), "Abc");
    EXPECT_EQ(names(sorted(rows, by_interfaces("RX Total", true))), "Abc");
    EXPECT_EQ(names(sorted(rows, by_interfaces("Iface", true))), "Abc");
}

TEST(Grouping, ByProcessFoldsCaseAndPutsBusiestFirst) {
    const std::vector<Connection> rows = {
        conn("firefox", {}, "1.1.1.1:443", 10.0),  conn("", {}, "2.2.2.2:80"),
        conn("Firefox", {}, "3.3.3.3:443", 50.0),  conn("firefox", {}, "4.4.4.4:443", 90.0),
        conn("curl", {}, "5.5.5.5:80"),            conn("firefox", {}, "0.0.0.0:1", 90.0),
    };
    EXPECT_EQ(remotes(sorted(rows, compare_by_process)),
              (std::vector<std::string>{"5.5.5.5:80", "3.3.3.3:443", "0.0.0.0:1", "4.4.4.4:443", "1.1.1.1:443",
                                        "2.2.2.2:80"}));
}

TEST(Grouping, ByRemoteHostKeepsOneHostTogether) {
    const std::vector<Connection> rows = {
        conn("b", {}, "10.0.0.5:80"), conn("a", {}, "10.0.0.50:1"), conn("a", {}, "10.0.0.5:22"),
        conn("z", {}, "[::1]:631"),   conn("", {}, "10.0.0.5:22"),  conn("a", {}, "10.0.0.5:22"),
    };
    const auto out = sorted(rows, compare_by_remote_host);
    EXPECT_EQ(remotes(out), (std::vector<std::string>{"10.0.0.5:22", "10.0.0.5:22", "10.0.0.5:22", "10.0.0.5:80",
                                                      "10.0.0.50:1", "[::1]:631"}));
    // Same remote: by process, the missing one as "~" last; equal ones keep their order.
    EXPECT_EQ(out[0].process_name, "a");
    EXPECT_EQ(out[1].process_name, "a");
    // This row stood before the second "a" row in the input, so its last place comes from the
    // comparison and not from stability.
    EXPECT_FALSE(out[2].process_name);
}

TEST(CompareIpTexts, UnparsableFirstThenFamiliesNumerically) {
    std::vector<std::string> texts = {"fd00::1", "192.168.1.1", "", "10.0.0.2", "garbage", "::1"};
    // compare_ip_texts gives a three-way result, and the test against 0 turns it into the strict
    // "less" that stable_sort requires. Using <= would call equal texts less than each other and
    // break that contract.
    std::stable_sort(texts.begin(), texts.end(),
                     [](const std::string& a, const std::string& b) { return compare_ip_texts(a, b) < 0; });
    EXPECT_EQ(texts, (std::vector<std::string>{"", "garbage", "10.0.0.2", "192.168.1.1", "::1", "fd00::1"}));
}

}  // namespace
}  // namespace lumacord::sort
