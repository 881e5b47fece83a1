/*
 * Checks the helpers behind the connections screen: the filters by state and by text, the choice
 * of filter text, the combined filter and order, the clamping of the selected row and the
 * fixed-width probe cells. The tests build short Connection lists with conn(), run one function
 * and compare a single column, pulled out by states() or remotes(), so order and content are
 * checked together and a failure prints plain strings. The filters change the list they are given,
 * so the table-driven tests hand them a fresh copy for each case. No state passes from one test to
 * another.
 */
#include "ui/connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumacord::ui::connections {
namespace {

// The defaults let a test spell out just the fields it depends on. A missing process or rx rate
// stays an empty optional, which the ordering treats as its own case and not as "" or 0.
Connection conn(std::string state, std::optional<std::string> process = {}, std::string remote = "1.2.3.4:80",
                std::string local = "10.0.0.2:40000", std::optional<double> rx = {}) {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = std::move(local);
    c.remote_addr = std::move(remote);
    c.state = std::move(state);
    c.process_name = std::move(process);
    c.rx_rate = rx;
    return c;
}

std::vector<std::string> states(const std::vector<Connection>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.state);
    return out;
}

std::vector<std::string> remotes(const std::vector<Connection>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.remote_addr);
    return out;
}

TEST(StateFilter, ExactStatesWithDashAndUnderscoreAlike) {
    // Lower-case "listen" and "time-wait" and the short "ESTAB" are there to be dropped: matching
    // is exact in case and length, and only the dash and the underscore are interchangeable.
    const std::vector<Connection> list = {conn("LISTEN"),     conn("ESTABLISHED"), conn("listen"),
                                          conn("TIME-WAIT"),  conn("TIME_WAIT"),   conn("ESTAB"),
                                          conn("time-wait"), conn("CLOSE-WAIT")};
    struct Case {
        ConnectionStateFilter filter;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {ConnectionStateFilter::All, states(list)},
        {ConnectionStateFilter::Established, {"ESTABLISHED"}},
        {ConnectionStateFilter::Listen, {"LISTEN"}},
        {ConnectionStateFilter::TimeWait, {"TIME-WAIT", "TIME_WAIT"}},
    };
    for (const auto& c : cases) {
        // The filter erases from its argument. Without the copy, the Listen case would run on what
        // Established had left and find nothing.
        auto copy = list;
        apply_state_filter(copy, c.filter);
        EXPECT_EQ(states(copy), c.want) << label(c.filter);
    }
}

TEST(TextFilter, SearchesProcessStateAndRemoteOnly) {
    const std::vector<Connection> list = {
        conn("ESTABLISHED", "Firefox", "93.184.216.34:443"),
        conn("LISTEN", std::nullopt, "*:*", "127.0.0.1:631"),
        conn("TIME-WAIT", "curl", "[2606:4700::1]:443"),
    };
    struct Case {
        const char* filter;
        std::vector<std::string> want;  // remotes kept
    };
    // "FIRE" finds Firefox and "estab" finds ESTABLISHED, so case is ignored on both sides. "443"
    // keeps two rows by their port, and an empty filter keeps the whole list.
    const Case cases[] = {
        {"", remotes(list)},
        {"FIRE", {"93.184.216.34:443"}},
        {"estab", {"93.184.216.34:443"}},
        {"time-wait", {"[2606:4700::1]:443"}},
        {"2606:4700", {"[2606:4700::1]:443"}},
        {"443", {"93.184.216.34:443", "[2606:4700::1]:443"}},
        {"127.0.0.1", {}},  // only in a local address
        {"631", {}},
    };
    for (const auto& c : cases) {
        auto copy = list;
        apply_text_filter(copy, c.filter);
        EXPECT_EQ(remotes(copy), c.want) << c.filter;
    }
}

TEST(EffectiveFilterText, CommittedWinsThenNonEmptyTypedWhileEditing) {
    // A committed filter hides text still being typed. Typed text counts only during editing, and
    // an empty one gives no filter at all instead of an empty string.
    const std::optional<std::string> committed = "ssh";
    EXPECT_EQ(effective_filter_text(committed, "curl", true), "ssh");
    EXPECT_EQ(effective_filter_text(std::nullopt, "curl", true), "curl");
    EXPECT_EQ(effective_filter_text(std::nullopt, "", true), std::nullopt);
    EXPECT_EQ(effective_filter_text(std::nullopt, "curl", false), std::nullopt);
}

TEST(VisibleConnections, FiltersThenOrdersByGroupMode) {
    // The list is deliberately out of order under each grouping. By process, curl comes first,
    // then sshd at 9.0 before sshd at 5.0, then the unnamed one. By remote, "*:*" leads because
    // '*' sorts before digits.
    const std::vector<Connection> list = {
        conn("ESTABLISHED", "sshd", "10.0.0.9:50000", "10.0.0.2:22", 5.0),
        conn("LISTEN", "sshd", "*:*", "0.0.0.0:22"),
        conn("ESTABLISHED", std::nullopt, "10.0.0.1:53", "10.0.0.2:41000"),
        conn("ESTABLISHED", "curl", "10.0.0.1:80", "10.0.0.2:42000", 1.0),
        conn("ESTABLISHED", "sshd", "10.0.0.1:50001", "10.0.0.2:22", 9.0),
    };
    // Process grouping: by name, unnamed last, the busiest of a process first.
    EXPECT_EQ(remotes(visible_connections(list, ConnectionStateFilter::Established, std::nullopt,
                                          ConnectionGroupMode::Process, std::nullopt)),
              (std::vector<std::string>{"10.0.0.1:80", "10.0.0.1:50001", "10.0.0.9:50000", "10.0.0.1:53"}));
    // Remote grouping with a text filter.
    EXPECT_EQ(remotes(visible_connections(list, ConnectionStateFilter::All, std::string_view("sshd"),
                                          ConnectionGroupMode::Remote, std::nullopt)),
              (std::vector<std::string>{"*:*", "10.0.0.1:50001", "10.0.0.9:50000"}));
    // None: the sort state's column, else process ascending.
    EXPECT_EQ(remotes(visible_connections(list, ConnectionStateFilter::All, std::nullopt, ConnectionGroupMode::None,
                                          sort::SortState{5, false})),
              (std::vector<std::string>{"10.0.0.9:50000", "10.0.0.1:50001", "10.0.0.1:80", "10.0.0.1:53", "*:*"}));
    // Here the connection without a process comes first, unlike in process grouping where it is
    // last. The three sshd rows tie and keep their list order, so the sort has to be stable.
    EXPECT_EQ(remotes(visible_connections(list, ConnectionStateFilter::All, std::nullopt, ConnectionGroupMode::None,
                                          std::nullopt)),
              (std::vector<std::string>{"10.0.0.1:53", "10.0.0.1:80", "10.0.0.9:50000", "*:*", "10.0.0.1:50001"}));
    // A column past the table leaves the filtered order.
    EXPECT_EQ(remotes(visible_connections(list, ConnectionStateFilter::All, std::nullopt, ConnectionGroupMode::None,
                                          sort::SortState{7, true})),
              remotes(list));
    // An empty list must pass through each grouping without reading a first row.
    for (auto mode : {ConnectionGroupMode::Process, ConnectionGroupMode::Remote, ConnectionGroupMode::None})
        EXPECT_TRUE(visible_connections({}, ConnectionStateFilter::All, std::nullopt, mode, std::nullopt).empty());
}

TEST(SelectedRow, LowersToTheLastRow) {
    // With no rows there is no valid index, so the result is empty even for a stored 0. With five
    // rows the last index is 4, which is where 9 ends up.
    EXPECT_EQ(selected_row(0, 0), std::nullopt);
    EXPECT_EQ(selected_row(5, 0), std::nullopt);
    EXPECT_EQ(selected_row(2, 5), 2u);
    EXPECT_EQ(selected_row(9, 5), 4u);
}

TEST(FormatProbeRtt, CellsForAnswersGapsAndMissingProbes) {
    // Cells are nine columns wide whatever they hold: 1.234 is rounded to "1.23ms" and padded on
    // the left, and the star of a lost probe stands in the column of the last digit.
    const std::vector<std::optional<double>> probes = {1.234, std::nullopt, 12.5};
    std::vector<std::string> cells;
    format_probe_rtt(probes, 0, 3, cells);
    EXPECT_EQ(cells, (std::vector<std::string>{"   1.23ms", "      *  ", "  12.50ms"}));

    // Emptied first, so that cells of the previous call cannot be mistaken for results. Three
    // cells are asked for and no probes given, which yields three stars.
    cells.clear();
    format_probe_rtt({}, 0, 3, cells);
    EXPECT_EQ(cells, std::vector<std::string>(3, "      *  "));

    // A hop with one answer is still filled up to three cells, and 1234.50ms uses the full nine
    // columns with no padding.
    collectors::traceroute::TracerouteHop hop;
    hop.rtts = {1234.5};
    EXPECT_EQ(format_probe_rtt(hop), (std::array<std::string, 3>{"1234.50ms", "      *  ", "      *  "}));
}

}  // namespace
}  // namespace lumacord::ui::connections
