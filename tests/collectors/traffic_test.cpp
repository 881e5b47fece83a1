/*
 * Checks how facts and byte counters of network interfaces are read from a sysfs-like tree and how
 * two counter readings become rates. Text from `ip` is parsed into addresses by name,
 * read_interface_info joins these with the files of the tree, and next_interface_stats turns
 * counters plus the previous list into rates and histories. sampling_pass applies the counter
 * steps to a TrafficShared state, and TrafficCollector runs such a pass on a thread of its own.
 * The tree root is a parameter, so fixtures and temporary directories can be read.
 */
#include "collectors/traffic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../scoped_env.hpp"
#include "collectors/command.hpp"
#include "fake_command.hpp"

using namespace lumacord::collectors::traffic;
using lumacord::testing::read_text;
using lumacord::testing::TempDir;
using lumacord::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kFixtures = LUMACORD_FIXTURES;

// The result points into the caller's vector, so it must not be used after that list is assigned
// again or destroyed. A missing name gives nullptr, which has to be ruled out before a field is
// read.
const InterfaceInfo* find(const std::vector<InterfaceInfo>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const InterfaceInfo& i) { return i.name == name; });
    return it == list.end() ? nullptr : &*it;
}

InterfaceCounters counters(const std::string& name, std::uint64_t rx, std::uint64_t tx) {
    InterfaceCounters c;
    c.name = name;
    c.rx_bytes = rx;
    c.tx_bytes = tx;
    return c;
}

CounterMap map_of(std::initializer_list<InterfaceCounters> list) {
    CounterMap m;
    for (const auto& c : list) m[c.name] = c;
    return m;
}

}  // namespace

TEST(IpAddrParse, CapturedOnelineOutput) {
    // `ip -o addr show` in a lab namespace: lo, lab0 with two addresses of each family, a
    // point-to-point veth and its link-local-only peer; the down veth has no line at all.
    const auto by_name = parse_ip_addr_oneline(read_text(kFixtures / "ip-o-addr-lab.txt"));
    struct Case {
        const char* name;
        std::optional<std::string> ipv4, ipv6;
    } cases[] = {
        // Two of each family: the later IPv4 line and the earlier IPv6 line count.
        {"lab0", "10.77.0.3", "fd77::3"},
        {"lo", "127.0.0.1", "::1"},
        // "inet 10.0.0.5 peer 10.0.0.1/32": the first address has no prefix to cut.
        {"p2p0", "10.0.0.5", "fe80::1019:f4ff:feab:82bb"},
        {"p2p1", std::nullopt, "fe80::f010:f3ff:fe0d:e70a"},
    };
    EXPECT_EQ(by_name.size(), std::size(cases));
    for (const auto& c : cases) {
        auto got = by_name.find(c.name);
        ASSERT_NE(got, by_name.end()) << c.name;
        EXPECT_EQ(got->second.ipv4, c.ipv4) << c.name;
        EXPECT_EQ(got->second.ipv6, c.ipv6) << c.name;
    }
    // Lines that are not address lines, cut short, or with CR LF ends.
    const auto odd = parse_ip_addr_oneline("3: tun0    inet 10.0.0.7/32 scope global tun0\r\n3: tun0    inet\n"
                                           "garbage inet 1.2.3.4/8\n\n");
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd.at("tun0").ipv4, "10.0.0.7");
}

TEST(InterfaceFacts, OneIpRunGivesEveryInterfaceItsAddresses) {
    lumacord::testing::FakeCommand ip("ip", read_text(kFixtures / "ip-o-addr-lab.txt"));
    auto list = read_interface_info(kFixtures / "sysfs-lab");
    ASSERT_TRUE(list.ok()) << list.error();
    // One recorded call for three interfaces: the whole address table is fetched at once and
    // shared out by name, not asked for per interface.
    EXPECT_EQ(ip.calls(), std::vector<std::string>{"-o addr show"});
    const auto* lab0 = find(*list, "lab0");
    const auto* lo = find(*list, "lo");
    const auto* down0 = find(*list, "down0");
    ASSERT_TRUE(lab0 && lo && down0);
    EXPECT_EQ(lab0->ipv4, "10.77.0.3");
    EXPECT_EQ(lab0->ipv6, "fd77::3");
    EXPECT_EQ(lo->ipv4, "127.0.0.1");
    EXPECT_EQ(down0->ipv4, std::nullopt);
    EXPECT_EQ(down0->ipv6, std::nullopt);

    // Without `ip` the facts are still read, without addresses.
    ip.remove();
    // Assigning to list ends the life of the records that lab0, lo and down0 point to, so the
    // checks from here on look names up again.
    list = read_interface_info(kFixtures / "sysfs-lab");
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_TRUE(find(*list, "lab0"));
    EXPECT_EQ(find(*list, "lab0")->ipv4, std::nullopt);
    // ... and every record says why.
    for (const auto& info : *list) EXPECT_EQ(info.addresses_error, "ip not found (install iproute2)") << info.name;
    // The next read that runs `ip` clears it.
    lumacord::testing::FakeCommand again("ip", read_text(kFixtures / "ip-o-addr-lab.txt"));
    list = read_interface_info(kFixtures / "sysfs-lab");
    ASSERT_TRUE(list.ok()) << list.error();
    for (const auto& info : *list) EXPECT_EQ(info.addresses_error, std::nullopt) << info.name;
    EXPECT_TRUE(find(*list, "lab0")->is_up);
}

// Names that differ only in bytes that are not UTF-8 stay two interfaces, each with its own
// counters and addresses, and keep their bytes (libpcap opens them by these).
TEST(InterfaceFacts, NamesAreTheKernelsBytes) {
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text. A reader that replaced them with
    // U+FFFD would turn both names into the same key and merge the two interfaces.
    const std::string first = "x\xff", second = "x\xfe";
    TempDir tree;
    std::uint64_t rx = 100;
    for (const std::string& name : {first, second}) {
        fs::create_directories(tree.path() / name / "statistics");
        write_text(tree.path() / name / "statistics" / "rx_bytes", std::to_string(rx += 100));
        write_text(tree.path() / name / "operstate", "up\n");
    }
    lumacord::testing::FakeCommand ip("ip", "2: " + first + "    inet 10.0.0.1/24 scope global " + first + "\n" +
                                               "3: " + second + "    inet 10.0.0.2/24 scope global " + second + "\n");
    auto list = read_interface_info(tree.path());
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    ASSERT_TRUE(find(*list, first) && find(*list, second));
    EXPECT_EQ(find(*list, first)->ipv4, "10.0.0.1");
    EXPECT_EQ(find(*list, second)->ipv4, "10.0.0.2");

    auto counters = read_interface_counters(tree.path());
    ASSERT_TRUE(counters.ok());
    const auto stats = next_interface_stats({}, {}, *counters, 1.0);
    ASSERT_EQ(stats.size(), 2u);
    // Order follows the raw bytes: 0xfe sorts before 0xff, so the name created second comes first,
    // with its 300 bytes.
    EXPECT_EQ(stats[0].name, second);
    EXPECT_EQ(stats[0].rx_bytes, 300u);
    EXPECT_EQ(stats[1].name, first);
    EXPECT_EQ(stats[1].rx_bytes, 200u);
}

TEST(InterfaceFacts, AHungIpFailsTheReadAtItsTimeOut) {
    lumacord::testing::FakeCommand ip("ip", "", 60s);
    const auto started = std::chrono::steady_clock::now();
    auto list = read_interface_info(kFixtures / "sysfs-lab");
    const auto took = std::chrono::steady_clock::now() - started;
    // A hung `ip` fails the whole read, unlike a missing one, which still gives the records with
    // addresses_error set.
    EXPECT_FALSE(list.ok());
    EXPECT_GE(took, lumacord::collectors::command::IP_TIMEOUT);
    EXPECT_LT(took, lumacord::collectors::command::IP_TIMEOUT + 5s);
}

TEST(InterfaceFacts, LinkState) {
    // operstate decides first: "up" needs no carrier, and "down", "dormant" or an empty text stay
    // down even with carrier 1. With "unknown" the carrier is asked, and without one the link
    // counts as down. Case matters, so "Up" is not up, but a line end after the word is ignored.
    struct Case {
        const char* operstate;
        std::optional<std::string_view> carrier;
        bool up;
    } cases[] = {
        {"up\n", std::nullopt, true},       {"unknown\n", "1\n", true}, {"unknown", "0", false},
        {"unknown", std::nullopt, false},   {"Up", std::nullopt, false}, {"down", "1", false},
        {"dormant", "1", false},            {"", "1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(link_is_up(c.operstate, c.carrier), c.up) << c.operstate;
}

TEST(InterfaceFacts, CapturedSysfsTree) {
    // lab0, lo and a down veth as the kernel showed them in a lab namespace; the down interface's
    // carrier could not be read there, so its copy has none.
    auto list = read_interface_info(kFixtures / "sysfs-lab");
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 3u);
    const auto* lab0 = find(*list, "lab0");
    const auto* lo = find(*list, "lo");
    const auto* down0 = find(*list, "down0");
    ASSERT_TRUE(lab0 && lo && down0);
    EXPECT_TRUE(lab0->is_up);
    EXPECT_EQ(lab0->mtu, 1500u);
    EXPECT_EQ(lab0->mac, "46:ea:a0:b2:83:e3");
    EXPECT_TRUE(lo->is_up);  // operstate "unknown" with carrier 1
    EXPECT_EQ(lo->mtu, 65536u);
    EXPECT_EQ(lo->mac, std::nullopt);  // all zeros
    EXPECT_FALSE(down0->is_up);
    EXPECT_EQ(down0->mac, "ae:aa:25:32:12:ba");
}

TEST(InterfaceFacts, AttributeEdgeCases) {
    TempDir root;
    // Each row gives the files of one interface and the facts expected from them. An unset text
    // means the file is not created, which differs from a file that holds just a line end.
    struct Case {
        std::string name;
        std::optional<std::string> operstate, carrier, mtu, address;
        bool carrier_unreadable = false;
        bool up = false;
        // The value has to fit 32 bits: 4294967295 is kept and 4294967296 gives none. "+1500"
        // reads as 1500, while "1500x" and "-1" give no value.
        std::optional<std::uint32_t> mtu_value;
        // Surrounding blanks are cut. All zeros or a missing file mean no address, but a file with
        // just a line end gives an empty text, not an empty optional.
        std::optional<std::string> mac;
    } cases[] = {
        {"a0", "unknown\n", std::nullopt, "+1500\n", "\n", true, false, 1500u, ""},
        {"a1", "unknown\n", "1\n", "1500x", "00:00:00:00:00:00\n", false, true, std::nullopt, std::nullopt},
        {"a2", "unknown", "0", "-1", std::nullopt, false, false, std::nullopt, std::nullopt},
        {"a3", "Up", std::nullopt, "4294967296", " aa:bb:cc:dd:ee:ff \n", false, false, std::nullopt, "aa:bb:cc:dd:ee:ff"},
        {"a4", "unknown\n", std::nullopt, "4294967295", std::nullopt, false, false, 4294967295u, std::nullopt},
        // "up" is also a keyword of `ip addr show`: its addresses come only from a line naming it.
        {"up", "up", std::nullopt, "9000", std::nullopt, false, true, 9000u, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::create_directory(root.path() / c.name);
        auto put = [&](const char* file, const std::optional<std::string>& text) {
            if (text) write_text(root.path() / c.name / file, *text);
        };
        put("operstate", c.operstate);
        put("mtu", c.mtu);
        put("address", c.address);
        // A directory in the file's place makes the read fail for root as well, which permission
        // bits would not do.
        if (c.carrier_unreadable) fs::create_directory(root.path() / c.name / "carrier");
        else put("carrier", c.carrier);
    }
    // Not every entry of the directory is an interface; each still gives a record.
    write_text(root.path() / "bonding_masters", "\n");

    auto list = read_interface_info(root.path());
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), std::size(cases) + 1);
    for (const auto& c : cases) {
        const auto* got = find(*list, c.name);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->is_up, c.up) << c.name;
        EXPECT_EQ(got->mtu, c.mtu_value) << c.name;
        EXPECT_EQ(got->mac, c.mac) << c.name;
    }
    EXPECT_EQ(find(*list, "up")->ipv4, std::nullopt);
    const auto* plain = find(*list, "bonding_masters");
    ASSERT_TRUE(plain);
    InterfaceInfo bare;
    bare.name = "bonding_masters";
    EXPECT_EQ(*plain, bare);

    EXPECT_FALSE(read_interface_info(root.path() / "missing").ok());
}

TEST(InterfaceFacts, ReadSysfsU64) {
    TempDir dir;
    // Text that is not a number in range gives 0, so it looks the same as a counter of 0.
    // 18446744073709551615 is the largest 64-bit value and is kept; one more gives 0 and is
    // neither clamped nor wrapped.
    struct Case {
        const char* text;
        std::uint64_t want;
    } cases[] = {
        {"42\n", 42},  {"+7", 7}, {"abc", 0}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
        {"+", 0},      {"-", 0},  {"", 0},    {"-1", 0},
    };
    for (const auto& c : cases) {
        write_text(dir.path() / "value", c.text);
        EXPECT_EQ(read_sysfs_u64(dir.path(), "value"), c.want) << c.text;
    }
    EXPECT_EQ(read_sysfs_u64(dir.path(), "missing"), 0u);
}

TEST(TrafficRates, FromCounterGrowth) {
    // eth0 goes from 1000 to 3000 received bytes in 2 s, so its rate is 2000 / 2 = 1000; its sent
    // bytes stand still.
    auto first = next_interface_stats({}, map_of({counters("eth0", 1000, 500)}),
                                      map_of({counters("eth0", 3000, 500), counters("wlan0", 10, 10)}), 2.0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].rx_rate, 1000.0);
    EXPECT_EQ(first[0].tx_rate, 0.0);
    EXPECT_EQ(first[0].rx_history, (std::deque<std::uint64_t>{1000}));
    EXPECT_EQ(first[0].rx_bytes, 3000u);
    // New to the previous counters: rate 0 and one sample of 0.
    EXPECT_EQ(first[1].rx_rate, 0.0);
    EXPECT_EQ(first[1].rx_history, (std::deque<std::uint64_t>{0}));

    // A counter that went down (reset) gives 0, never a wrapped huge rate; fractions are cut.
    auto second = next_interface_stats(first, map_of({counters("eth0", 3000, 500), counters("wlan0", 10, 10)}),
                                       map_of({counters("eth0", 1000, 2969.7 + 500), counters("wlan0", 10, 10)}), 2.5);
    EXPECT_EQ(second[0].rx_rate, 0.0);
    // The argument 2969.7 + 500 is cut to 3469 when the record is built, so the growth is 2969 and
    // the rate 2969 / 2.5 = 1187.6. The history holds whole numbers and keeps 1187.
    EXPECT_DOUBLE_EQ(second[0].tx_rate, 1187.6);
    EXPECT_EQ(second[0].rx_history, (std::deque<std::uint64_t>{1000, 0}));
    EXPECT_EQ(second[0].tx_history, (std::deque<std::uint64_t>{0, 1187}));

    // A vanished interface drops out; one coming back starts a fresh history.
    auto third = next_interface_stats(second, {}, map_of({counters("eth0", 1, 1)}), 1.0);
    auto fourth = next_interface_stats(third, {}, map_of({counters("wlan0", 1, 1)}), 1.0);
    ASSERT_EQ(fourth.size(), 1u);
    // wlan0 had two samples before it vanished, so a history that survived the gap would have
    // three here.
    EXPECT_EQ(fourth[0].rx_history.size(), 1u);
}

TEST(TrafficRates, SortedByteWiseAndHistoryCapped) {
    auto list = next_interface_stats({}, {}, map_of({counters("lo", 0, 0), counters("eth0", 0, 0), counters("Wlan0", 0, 0)}), 1.0);
    std::vector<std::string> names;
    for (const auto& s : list) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Wlan0", "eth0", "lo"}));

    std::vector<InterfaceStats> stats;
    CounterMap previous;
    // Each pass adds 10 bytes in 1 s. The first has no previous counters and stores 0, the other
    // 600 store 10, so a front of 10 proves that samples leave at the old end. This needs
    // kHistoryLength to be 600 or less.
    for (std::uint64_t pass = 1; pass <= 601; ++pass) {
        CounterMap current = map_of({counters("eth0", pass * 10, 0)});
        stats = next_interface_stats(stats, previous, current, 1.0);
        previous = current;
    }
    ASSERT_EQ(stats[0].rx_history.size(), kHistoryLength);
    EXPECT_EQ(stats[0].rx_history.front(), 10u);  // the first sample (0) is gone
}

TEST(TrafficPass, MinimumIntervalAndUnreadableCounters) {
    TempDir root;
    fs::create_directories(root.path() / "eth9" / "statistics");
    write_text(root.path() / "eth9" / "statistics" / "rx_bytes", "1000\n");

    TrafficShared shared(root.path());
    auto t0 = std::chrono::steady_clock::now();
    shared.state.last_sample = t0;
    shared.state.previous = map_of({counters("eth9", 0, 0)});
    // The flag is raised by hand before each call; the pass lowers it, also when it does no work.
    shared.sampling = true;

    sampling_pass(shared, t0 + 9999us);
    EXPECT_FALSE(shared.sampling);
    EXPECT_TRUE(shared.state.interfaces.empty());
    EXPECT_EQ(shared.state.last_sample, t0);

    shared.sampling = true;
    sampling_pass(shared, t0 + 10ms);  // exactly the minimum interval
    EXPECT_FALSE(shared.sampling);
    ASSERT_EQ(shared.state.interfaces.size(), 1u);
    // 1000 bytes in 10 ms are 1000 / 0.01 = 100000 bytes per second.
    EXPECT_DOUBLE_EQ(shared.state.interfaces[0].rx_rate, 100000.0);
    EXPECT_EQ(shared.state.last_sample, t0 + 10ms);

    // Counters that cannot be listed drop the pass without a trace.
    fs::remove_all(root.path() / "eth9");
    // The root itself goes too: an empty root could still be listed, and that would be a valid
    // reading with no interfaces.
    fs::remove(root.path());
    shared.sampling = true;
    sampling_pass(shared, t0 + 2s);
    EXPECT_FALSE(shared.sampling);
    EXPECT_EQ(shared.state.last_sample, t0 + 10ms);
    EXPECT_EQ(shared.state.interfaces.size(), 1u);
}

TEST(TrafficCollector, OnePassAtATime) {
    // A FIFO as rx_bytes holds the pass in its read until the test writes the value.
    TempDir root;
    fs::path stats = root.path() / "fifo0" / "statistics";
    fs::create_directories(stats);
    TrafficCollector collector(root.path());
    ASSERT_EQ(::mkfifo((stats / "rx_bytes").c_str(), 0600), 0);
    std::this_thread::sleep_for(20ms);  // past the minimum interval since construction

    int threads = lumacord::testing::thread_count();
    collector.start();
    EXPECT_EQ(lumacord::testing::thread_count(), threads + 1);
    collector.start();  // the pass is still running: starts nothing
    EXPECT_EQ(lumacord::testing::thread_count(), threads + 1);
    EXPECT_TRUE(collector.sampling());

    // Opening a FIFO for writing blocks until a reader has it open, so this line also waits until
    // the pass has reached its read.
    int writer = ::open((stats / "rx_bytes").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "5000\n", 5), 5);
    ::close(writer);
    // Closing the writer gave the reader its end of file. The pass then finishes on its own
    // thread, so the flag has to be polled.
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return !collector.sampling(); }));
    auto list = collector.interfaces();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rx_bytes, 5000u);
    EXPECT_EQ(collector.interface_count(), 1u);
}

TEST(InterfaceKind, FirstMatchingFamilyWins) {
    // The kind comes from the name alone, so enp3s0 and wlan0 both give wifi. lo and lo0 are
    // loopback but lo1 is not, so a leading "lo" is not enough. A name that fits no family, the
    // empty one included, gives a dash.
    const std::pair<const char*, const char*> cases[] = {
        {"lo", "loopback"}, {"lo0", "loopback"}, {"lo1", "—"},       {"utun3", "vpn"},   {"tun0", "vpn"},
        {"wg0", "vpn"},     {"en0", "wifi"},     {"enp3s0", "wifi"}, {"wlan0", "wifi"},  {"wlp2s0", "wifi"},
        {"anpi0", "apple"}, {"ap1", "ap"},       {"bridge0", "bridge"}, {"awdl0", "awdl"}, {"llw0", "llw"},
        {"eth0", "—"},      {"", "—"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(interface_kind(name), want) << name;
}
