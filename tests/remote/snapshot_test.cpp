// The remote snapshot: the /proc and `df -k` readers on tables of lines, and one whole snapshot
// from fixture files compared byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "remote.hpp"
#include "../scoped_env.hpp"
#include "../wait_until.hpp"

namespace lumacord::remote {
namespace {

using collectors::traffic::InterfaceStats;
using nlohmann::json;
using namespace std::chrono_literals;

// Ends in a slash, so the tests append a bare file name to it.
const std::string FIXTURES = std::string(LUMACORD_FIXTURES) + "/remote/";

// The share is one minus the fourth number over the sum of them all. The first case sums to 1000
// with 800 idle, which leaves 20 percent. Skipping the `x` in the fourth case gives 100, 0, 100,
// 800, so 800 becomes the fourth number and the result is again 20. In the case of two huge
// counters a plain 64-bit sum would wrap to less than the idle count itself, so the reader has to
// add in something wider.
TEST(RemoteSnapshot, CpuUsageCountsEverythingButIdleSinceBoot) {
    const struct {
        std::string stat;
        std::optional<double> pct;
    } cases[] = {
        {"cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 1 1 1\n", 20.0},
        {"cpu 0 0 0 0\n", std::nullopt},                       // zero sum
        {"cpu 100 0 100\n", std::nullopt},                     // three numbers
        {"cpu 100 x 0 100 800\n", 20.0},                       // a bad piece is skipped, shifting the rest
        {"cpu 50 0 0 50 100\r\n", 75.0},                       // iowait counts as busy
        {"", std::nullopt},
        {"\ncpu 1 1 1 1\n", std::nullopt},                     // only the first line counts
        // Counters whose sum passes 2^64 still give the exact share.
        {"cpu 18446744073709551615 0 0 18446744073709551615\n", 50.0},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_usage_pct(c.stat), c.pct) << c.stat;
    // A leading plus sign is accepted, while a negative number and a fraction are dropped without
    // ending the scan, so the 5 after them is still read.
    EXPECT_EQ(proc_stat_cpu_fields("cpu  1 +2 -3 4.5 5"), (std::vector<std::uint64_t>{1, 2, 5}));
}

TEST(RemoteSnapshot, LoadAveragesKeepTheNumbersThatParseInOrder) {
    const struct {
        std::string loadavg;
        json one, five, fifteen;
    } cases[] = {
        {"0.52 0.58 0.59 1/467 12345\n", 0.52, 0.58, 0.59},
        {"x 0.58 0.59 1/467 12345\n", 0.58, 0.59, nullptr},
        {"0.5\n", 0.5, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const json system = system_json(c.loadavg, "", "");
        EXPECT_EQ(system["load_avg_1m"], c.one) << c.loadavg;
        EXPECT_EQ(system["load_avg_5m"], c.five) << c.loadavg;
        EXPECT_EQ(system["load_avg_15m"], c.fifteen) << c.loadavg;
    }
}

// The function's name ends in kb, but what it returns is bytes: 100 kB gives 100 * 1024 = 102400.
// The large case is 2^54 kB, which times 1024 is 2^64, one more than the type can hold, and it
// gives no value rather than a wrapped one. A first matching line that cannot be parsed also ends
// the search, so the valid 5 kB below it is not used.
TEST(RemoteSnapshot, MeminfoValuesAreBytesAndMissingOnesNull) {
    const struct {
        std::string text, key;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"MemTotal:            100 kB\n", "MemTotal:", 102400},
        {"MemTotal: +7 kB\n", "MemTotal:", 7168},
        {"MemTotal:\n", "MemTotal:", std::nullopt},
        {"MemTotal: 1.5 kB\n", "MemTotal:", std::nullopt},
        {"MemTotal: 18014398509481984 kB\n", "MemTotal:", std::nullopt},  // the bytes would not fit
        {"MemTotal: x kB\nMemTotal: 5 kB\n", "MemTotal:", std::nullopt},    // only the first line counts
        {"SwapFree: 1 kB\n", "MemTotal:", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(meminfo_value_kb(c.text, c.key), c.bytes) << c.text;

    // Used memory is total minus available, so without MemAvailable both of those are null while
    // the total stands. Swap needs only its own two lines: 10 - 4 = 6 kB, or 6144 bytes.
    const json no_available = system_json("", "MemTotal: 100 kB\nSwapTotal: 10 kB\nSwapFree: 4 kB\n", "");
    EXPECT_EQ(no_available["memory_total_bytes"], 102400);
    EXPECT_EQ(no_available["memory_available_bytes"], nullptr);
    EXPECT_EQ(no_available["memory_used_bytes"], nullptr);
    EXPECT_EQ(no_available["swap_used_bytes"], 6144);
    const json unreadable = system_json("", "", "");
    for (const char* key : {"cpu_usage_pct", "memory_total_bytes", "memory_available_bytes", "memory_used_bytes",
                            "swap_total_bytes", "swap_used_bytes", "load_avg_1m"}) {
        EXPECT_EQ(unreadable[key], nullptr) << key;
    }
    // The seven keys above plus the five and fifteen minute loads make nine. Missing input turns
    // values into null but does not remove their keys, so a receiver sees the same shape every
    // time.
    EXPECT_EQ(unreadable.size(), 9u);
}

TEST(RemoteSnapshot, DfLinesGiveEntriesOrNone) {
    // The order is device, mount point, total, used, available, percentage. The sizes are df's 1K
    // blocks times 1024, and 50.0 is 51200 / 102400, where the df line itself says 56%.
    const DiskEntry root{"/dev/sda1", "/", 104857600, 52428800, 41943040, 50.0};
    // A line needs at least six pieces split at blanks, and the mount point is the sixth piece or,
    // with more of them, the last, which is why `/media/usb stick` comes out as `stick`. Sizes
    // that are negative, not numeric or too large once turned into bytes drop the whole line, and
    // so does a total of zero, which would leave nothing to divide by. `none_x` shows that a
    // device is dropped for how its name begins, not only for an exact match.
    const struct {
        std::string line;
        std::optional<DiskEntry> entry;
    } cases[] = {
        {"/dev/sda1 102400 51200 40960 56% /", root},  // the percentage df prints is not read
        {"/dev/sda1\t102400  51200 40960 56%   /\r", root},
        {"/dev/sde1 409600 102400 307200 25% /media/usb stick", DiskEntry{"/dev/sde1", "stick", 419430400, 104857600, 314572800, 25.0}},
        {"none 1024 0 1024 0% /sys/fs/x", std::nullopt},
        {"none_x 1024 0 1024 0% /x", std::nullopt},
        {"devfs 190 190 0 100% /dev", std::nullopt},
        {"map 1024 0 1024 0% /net", std::nullopt},
        {"/dev/disk3s5 1024 512 512 50% /System/Volumes/Data", std::nullopt},
        {"/dev/disk4 1024 512 512 50% /Volumes/USB", std::nullopt},
        {"/dev/disk5 1024 512 512 50% /private/var/vm", std::nullopt},
        {"/dev/sdb1 204800 1024 /media/short", std::nullopt},
        {"/dev/sdb1 204800 1024 203776 1%", std::nullopt},  // five pieces
        {"/dev/sdc1 x 1024 203776 1% /m", std::nullopt},
        {"/dev/sdc1 1024 -1 1025 1% /m", std::nullopt},
        {"/dev/sdd1 0 0 0 - /media/empty", std::nullopt},
        {"/dev/sdd1 18014398509481984 0 0 0% /huge", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_df_line(c.line), c.entry) << c.line;

    const auto fixture = testing::read_text(FIXTURES + "df-k.txt");
    std::vector<std::string> mounts;
    for (const auto& entry : df_entries(fixture)) mounts.push_back(entry.mount_point);
    // Entries keep the order of the df output. Memory-backed mounts such as /run and /dev/shm are
    // kept; having no disk behind them is no reason to drop a line.
    EXPECT_EQ(mounts, (std::vector<std::string>{"/dev", "/run", "/", "/dev/shm", "/home", "stick"}));
    // This header has six pieces, as a real entry does, so the piece count alone would not keep it
    // out.
    EXPECT_TRUE(df_entries("Filesystem 1K-blocks Used Available Use% Mounted\n").empty());
    EXPECT_TRUE(df_entries("").empty());
}

// The fraction has zero, three, six or nine digits, whichever is the fewest that loses nothing.
// Trailing zeros inside a group stay, so 120 ms is written .120 and not .12, and 5 ns needs all
// nine digits.
TEST(RemoteSnapshot, TimestampsAreRfc3339InUtcWithTheShortestExactFraction) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{2026y / 12 / 16} + 20h + 15min + 30s;
    const struct {
        system_clock::time_point time;
        std::string text;
    } cases[] = {
        {base, "2026-12-16T20:15:30+00:00"},
        {base + 123ms, "2026-12-16T20:15:30.123+00:00"},
        {base + 120ms, "2026-12-16T20:15:30.120+00:00"},
        {base + 123456us, "2026-12-16T20:15:30.123456+00:00"},
        {base + 123456789ns, "2026-12-16T20:15:30.123456789+00:00"},
        {base + 5ns, "2026-12-16T20:15:30.000000005+00:00"},
        {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999+00:00"},
        {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00+00:00"},
    };
    testing::ScopedEnv env;
    // With this zone's offset of five and a half hours, a local time would show the base as
    // 01:45:30 on the following day.
    env.set("TZ", "Asia/Kolkata");  // a local offset must not leak in
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.time), c.text);
}

// The delta fields carry the interface's rate cut down to a whole number. Converting NaN, a
// negative or 1e30 straight to an unsigned 64-bit integer is undefined in C++, so the range has to
// be checked before the cast: the first two become 0 and the last the largest value.
TEST(RemoteSnapshot, InterfaceDeltasTruncateAndClamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double rate;
        std::uint64_t delta;
    } cases[] = {{1234.9, 1234}, {0.99, 0}, {nan, 0}, {-5.0, 0}, {1e30, std::numeric_limits<std::uint64_t>::max()}};
    for (const auto& c : cases) {
        InterfaceStats stats;
        stats.rx_rate = stats.tx_rate = c.rate;
        const json entry = interface_json(stats);
        EXPECT_EQ(entry["rx_bytes_delta"], c.delta) << c.rate;
        EXPECT_EQ(entry["tx_bytes_delta"], c.delta) << c.rate;
        EXPECT_EQ(entry["is_up"], true);
    }
}

// Only the DNS fields are set here, so the gateway's 100.0 percent loss and null time are the
// defaults of a status that has never been probed.
TEST(RemoteSnapshot, HealthCarriesNullForAMissingPingTime) {
    collectors::health::HealthStatus status;
    status.dns_rtt_ms = 12.5;
    status.dns_loss_pct = 0.0;
    EXPECT_EQ(dump_compact(health_json(status)),
              R"({"dns_loss_pct":0.0,"dns_rtt_ms":12.5,"gateway_loss_pct":100.0,"gateway_rtt_ms":null})");
    // JSON has no infinity, and the library writes a non-finite number as null. Comparing the
    // dumped text checks what a receiver would get.
    status.gateway_rtt_ms = std::numeric_limits<double>::infinity();
    EXPECT_EQ(health_json(status).dump(), R"({"dns_loss_pct":0.0,"dns_rtt_ms":12.5,"gateway_loss_pct":100.0,"gateway_rtt_ms":null})");
}

TEST(RemoteSnapshot, WholeSnapshotIsByteExact) {
    using namespace std::chrono;
    const std::string df = testing::read_text(FIXTURES + "df-k.txt") + "/dev/sdf1 1024 512 512 50% /media/\xff\xfe\n";
    // df waits for the test, or on a busy machine its pass could finish before the first snapshot is built.
    std::promise<void> release_df;
    // A shared future can be copied into the callback and waited on by more than one df pass. Once
    // released it stays ready, so later passes do not block.
    std::shared_future<void> df_released = release_df.get_future().share();
    RemoteSettings settings{.paths = {.loadavg = FIXTURES + "proc-loadavg",
                                      .meminfo = FIXTURES + "proc-meminfo",
                                      .stat = FIXTURES + "proc-stat"},
                            .run_df = [df, df_released] {
                                df_released.wait();
                                return std::optional<std::string>(df);
                            },
                            .now = [] { return sys_days{2026y / 12 / 16} + 20h + 15min + 30s + 123ms; }};
    // The sink is not started, so what follows depends on push_snapshot and the df passes and not
    // on the sender.
    RemoteSink sink("http://127.0.0.1:9/", "k", settings);
    EXPECT_EQ(sink.latest(), nullptr);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<InterfaceStats> interfaces(2);
    InterfaceStats& eth0 = interfaces[0];
    eth0.name = "eth0";
    // The expected text has no history in it: these 600 samples must not reach the snapshot.
    eth0.rx_history.assign(600, 7);
    eth0.rx_rate = 1234.9;
    eth0.tx_rate = nan;
    // Each counter has a value of its own, so two swapped fields would show up in the comparison.
    eth0.rx_bytes = 1000;
    eth0.tx_bytes = 2000;
    eth0.rx_packets = 10;
    eth0.tx_packets = 20;
    eth0.rx_errors = 1;
    eth0.tx_errors = 2;
    eth0.rx_drops = 3;
    eth0.tx_drops = 4;
    // These bytes are not valid UTF-8, which JSON text must be. Each of the two is replaced by
    // U+FFFD, here and in the mount point added to the df text above.
    interfaces[1].name = "\xff\xfe";
    collectors::health::HealthProber health;  // never probed: no ping times
    collectors::connections::ConnectionCollector connections;
    {
        std::lock_guard lock(connections.shared().mutex);
        // Both spellings of the time-wait state count, which gives the expected 2. The established
        // connection adds only to the total of 4.
        for (const char* state : {"TIME-WAIT", "TIME_WAIT", "CLOSE-WAIT", "ESTABLISHED"}) {
            collectors::connections::Connection c;
            c.protocol = "TCP";
            c.state = state;
            connections.shared().connections.push_back(c);
        }
    }

    // Before the first df pass has finished the snapshot has no disks.
    sink.push_snapshot(interfaces, health, connections);
    ASSERT_NE(sink.latest(), nullptr);
    EXPECT_EQ(dump_compact((*sink.latest())["disk_usage"]), "[]");
    release_df.set_value();
    // A snapshot is fixed when it is pushed, so the disks appear only in one pushed after the df
    // pass has ended. That is why the condition pushes again on every try.
    ASSERT_TRUE(testing::wait_until([&] {
        sink.push_snapshot(interfaces, health, connections);
        return !(*sink.latest())["disk_usage"].empty();
    }));

    // Keys are in byte order. The raw strings are broken off around the replacement characters
    // because escapes are not interpreted inside them.
    EXPECT_EQ(
        dump_compact(*sink.latest()),
        R"({"connection_count":4,"disk_usage":[)"
        R"({"available_bytes":8319410176,"device":"udev","mount_point":"/dev","total_bytes":8319410176,"usage_pct":0.0,"used_bytes":0},)"
        R"({"available_bytes":1669136384,"device":"tmpfs","mount_point":"/run","total_bytes":1670987776,"usage_pct":0.11079626234201728,"used_bytes":1851392},)"
        R"({"available_bytes":41943040,"device":"/dev/sda1","mount_point":"/","total_bytes":104857600,"usage_pct":50.0,"used_bytes":52428800},)"
        R"({"available_bytes":8354922496,"device":"tmpfs","mount_point":"/dev/shm","total_bytes":8354922496,"usage_pct":0.0,"used_bytes":0},)"
        R"({"available_bytes":453469456384,"device":"/dev/sda2","mount_point":"/home","total_bytes":491106512896,"usage_pct":2.574181758953205,"used_bytes":12641974272},)"
        R"({"available_bytes":314572800,"device":"/dev/sde1","mount_point":"stick","total_bytes":419430400,"usage_pct":25.0,"used_bytes":104857600},)"
        R"({"available_bytes":524288,"device":"/dev/sdf1","mount_point":"/media/)" "\xef\xbf\xbd\xef\xbf\xbd" R"(","total_bytes":1048576,"usage_pct":50.0,"used_bytes":524288}],)"
        R"("health":{"dns_loss_pct":100.0,"dns_rtt_ms":null,"gateway_loss_pct":100.0,"gateway_rtt_ms":null},)"
        R"("interfaces":[)"
        R"({"is_up":true,"name":"eth0","rx_bytes":1000,"rx_bytes_delta":1234,"rx_drops":3,"rx_errors":1,"rx_packets":10,"tx_bytes":2000,"tx_bytes_delta":0,"tx_drops":4,"tx_errors":2,"tx_packets":20},)"
        R"({"is_up":true,"name":")" "\xef\xbf\xbd\xef\xbf\xbd" R"(","rx_bytes":0,"rx_bytes_delta":0,"rx_drops":0,"rx_errors":0,"rx_packets":0,"tx_bytes":0,"tx_bytes_delta":0,"tx_drops":0,"tx_errors":0,"tx_packets":0}],)"
        R"("system":{"cpu_usage_pct":20.0,"load_avg_15m":0.59,"load_avg_1m":0.52,"load_avg_5m":0.58,)"
        R"("memory_available_bytes":8354924544,"memory_total_bytes":16709849088,"memory_used_bytes":8354924544,)"
        R"("swap_total_bytes":2147479552,"swap_used_bytes":1073739776},)"
        R"("tcp_close_wait":1,"tcp_time_wait":2,"timestamp":"2026-12-16T20:15:30.123+00:00"})");
}

TEST(RemoteSnapshot, AFailedDfPassLeavesNoDisksAndUnreadableFilesGiveNulls) {
    // Shared with the df passes, which may outlive the test.
    auto calls = std::make_shared<std::atomic<int>>(0);
    RemoteSettings settings{.paths = {.loadavg = "/nonexistent/loadavg", .meminfo = "/nonexistent/meminfo",
                                      .stat = "/nonexistent/stat"},
                            .run_df = [calls]() -> std::optional<std::string> {
                                // The first pass answers, every later one fails.
                                if ((*calls)++ == 0) return "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 1024 512 512 50% /\n";
                                return std::nullopt;
                            }};
    RemoteSink sink("http://127.0.0.1:9", "k", settings);
    collectors::health::HealthProber health;
    collectors::connections::ConnectionCollector connections;
    // Pushes first, so each call sees the newest df result, and returns a copy of the list that
    // does not depend on the sink's current snapshot.
    auto disks = [&] {
        sink.push_snapshot({}, health, connections);
        return (*sink.latest())["disk_usage"];
    };
    ASSERT_TRUE(testing::wait_until([&] { return disks().size() == 1; }));
    // A failed pass clears the list; the disk from the earlier good pass is not carried on as if
    // it were current.
    ASSERT_TRUE(testing::wait_until([&] { return disks().empty(); }));
    // Holds on to the snapshot for as long as the reference below points into it.
    const auto latest = sink.latest();
    const json& snapshot = *latest;
    EXPECT_EQ(snapshot["system"]["cpu_usage_pct"], nullptr);
    EXPECT_EQ(snapshot["system"]["load_avg_1m"], nullptr);
    EXPECT_EQ(snapshot["system"]["memory_total_bytes"], nullptr);
    // No connections and no interfaces are real answers, so they are 0 and an empty array, unlike
    // the nulls for files that could not be read.
    EXPECT_EQ(snapshot["connection_count"], 0);
    EXPECT_EQ(snapshot["interfaces"], json::array());
}

}  // namespace
}  // namespace lumacord::remote
