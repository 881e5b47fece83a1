// The incident bundle and its summary: a golden bundle of a small incident, the summary's edge
// cases, and the ways an export can fail without writing through a link or into someone's directory.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collectors/command.hpp"
#include "collectors/incident.hpp"
#include "../../private_mounts.hpp"
#include "recorder_fixture.hpp"

namespace lumacord {
namespace {

using namespace testing;
using collectors::incident::FlightRecorder;
using collectors::incident::RecorderState;
using collectors::network_intel::AlertSeverity;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The eight files of a full bundle. packets.pcap is written only when the record holds packets, so
// a bundle without any has seven. The golden comparison and the check for leftovers after a failed
// export both walk this list.
const char* const kBundleFiles[] = {"manifest.json", "connections.json", "health.json", "bandwidth.json",
                                    "dns.json",      "alerts.json",      "summary.md",  "packets.pcap"};

// The byte totals are fixed and cpu_percent is left as the type sets it, so a caller chooses only
// the name, pid, rates and connection count. A missing pid stands for a process that could not be
// tied to one, and the summary shows it as a dash.
collectors::process_bandwidth::ProcessBandwidth process(std::string name, std::optional<std::uint32_t> pid, double rx,
                                                        double tx, std::uint32_t conns) {
    collectors::process_bandwidth::ProcessBandwidth p;
    p.process_name = std::move(name);
    p.pid = pid;
    p.rx_bytes = 123456;
    p.tx_bytes = 654321;
    p.rx_rate = rx;
    p.tx_rate = tx;
    p.connection_count = conns;
    return p;
}

// A small incident: two ticks, then the freeze key. Names carry an escape sequence, a line feed
// and a byte that is not UTF-8; one process rate is NaN, another infinite.
struct GoldenIncident {
    // The recorder's clock reads these clocks through a captured `this`. They are therefore
    // declared before the recorder, and a GoldenIncident must stay where it was built: a copied or
    // moved recorder would go on reading the clocks of the original object.
    FakeClocks clocks;
    FlightRecorder recorder{clocks.clock()};
    RecordInputs in;

    // Arms the recorder by setting its fields, at 19:40:31 UTC. The clock then moves one second
    // before the freeze, so frozen_at is 19:40:32 and the bundle is called
    // lumacord_incident_20261216_194032. Tests that spell out this name depend on that single
    // tick, and the golden files depend on every value set here.
    GoldenIncident() {
        recorder.state = RecorderState::Armed;
        recorder.armed_at = clocks.utc;
        in.packets = {packet(1, "TCP"), packet(2, "DNS", collectors::packets::ExpertLevel::Warning),
                      packet(3, "TCP", collectors::packets::ExpertLevel::Error)};
        // One connection has an owner whose name carries a terminal escape, the other has neither
        // name nor pid. The helper sets TCP on whatever it builds, so the second is turned into
        // UDP by hand afterwards.
        in.connections = {connection("93.184.216.34:443", "curl\x1b[2J", 4242),
                          connection("*:*", std::nullopt, std::nullopt, "LISTEN")};
        in.connections[1].protocol = "UDP";
        in.connections[0].rx_rate = 1500.25;
        in.connections[0].tx_rate = 0.0;
        // No round trip goes with 100 percent loss. The missing value has to stay distinct from a
        // measured 0: it is null in health.json and a dash in the summary.
        in.health.gateway_rtt_ms = std::nullopt;
        in.health.gateway_loss_pct = 100.0;
        in.health.dns_rtt_ms = 12.5;
        in.health.dns_loss_pct = 0.0;
        collectors::traffic::InterfaceStats eth;
        eth.name = "eth0";
        eth.rx_rate = 2048.0;
        eth.tx_rate = 512.5;
        eth.rx_bytes = 1'000'000;
        eth.tx_bytes = 250'000;
        eth.rx_errors = 1;
        eth.tx_drops = 2;
        in.interfaces = {eth};
        // The name mixes Markdown marks, a line feed and the byte 0xff, which cannot occur in
        // UTF-8. JSON has no number for NaN or infinity, so the second process makes the golden
        // files pin what is written in their place.
        in.processes = {process("fire*fox_`x`\n\xff", 4242, 20480.0, 1024.0, 3),
                        process("pid:0", std::nullopt, std::nan(""), std::numeric_limits<double>::infinity(), 1)};
        in.processes[0].cpu_percent = 12.0;
        // The figures agree with one another: the buckets add up to the 9 responses (1 + 2 + 3 +
        // 3), and the two domains to the 10 queries (6 + 4).
        in.dns.total_queries = 10;
        in.dns.total_responses = 9;
        in.dns.nxdomain_count = 1;
        in.dns.latency_buckets = {1, 2, 3, 0, 0, 0, 0, 3};
        in.dns.top_domains = {{"example.com", 6}, {"lab.test", 4}};
        in.raise("Port scan from 10.0.0.9", AlertSeverity::Critical);
        in.record_into(recorder);

        // Both clocks move together because they serve different ends: utc gives the texts and the
        // bundle's name, monotonic gives the age of a record against the window.
        clocks.utc += 1s;
        clocks.monotonic += 1s;
        // Packets 1 to 3 are still in the input, but the recorder takes only numbers above the
        // last one it saw, so this step adds packet 4 alone. The alert log works the same way
        // through its count of alerts raised.
        in.packets.push_back(packet(4, "ARP"));
        in.raise("DNS tunnel suspected: \x1b]0;owned\x07 x.example.com");
        in.record_into(recorder);
        // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the function
        // and cannot be used in a constructor.
        EXPECT_TRUE(recorder.freeze("manual freeze"));
    }
};

// The python check of the layout: every JSON file equals json.dumps(indent=2, ensure_ascii=False)
// of itself.
std::string python_layout_check(const fs::path& dir) {
    const char* script =
        "import json, pathlib, sys\n"
        "bad = []\n"
        "for p in sorted(pathlib.Path(sys.argv[1]).glob('*.json')):\n"
        "    text = p.read_text(encoding='utf-8')\n"
        "    if json.dumps(json.loads(text), indent=2, ensure_ascii=False) != text: bad.append(p.name)\n"
        "print(' '.join(bad) or 'ok')\n";
    // Standard error is joined to the output so that a Python traceback, for example from a file
    // that is not valid UTF-8, shows up in the failed comparison with "ok". Trimming removes the
    // line feed that print adds.
    auto ran = collectors::command::run({"python3", "-c", script, dir.string()});
    if (!ran) return "python3: " + ran.error();
    return std::string(collectors::command::trim_ascii(ran->stdout_text + ran->stderr_text));
}

TEST(IncidentBundle, AGoldenIncidentIsWrittenByteForByte) {
    // Bundle names and texts use local time, so the zone is pinned; in another zone the expected
    // directory name would not match.
    ScopedTimeZone tz("UTC");
    TempDir home;
    GoldenIncident incident;
    // Neither "missing" nor "parent" exists yet, so this also requires the export to create the
    // directories above the bundle.
    const auto written = incident.recorder.export_bundle((home.path() / "missing" / "parent").string());
    ASSERT_TRUE(written) << written.error();
    const fs::path bundle = home.path() / "missing" / "parent" / "lumacord_incident_20261216_194032";
    EXPECT_EQ(*written, bundle.string());

    const fs::path golden = fs::path(LUMACORD_FIXTURES) / "incident-bundle";
    // Setting the variable to any value, even an empty one, turns on updating. Each file is then
    // copied over its golden one before the comparison, so an updating run compares a file with
    // its own copy and only a later run without the variable tests anything.
    const bool update = std::getenv("LUMACORD_UPDATE_GOLDEN") != nullptr;
    for (const char* name : kBundleFiles) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(bundle / name));
        if (update) fs::copy_file(bundle / name, golden / name, fs::copy_options::overwrite_existing);
        EXPECT_EQ(read_text(bundle / name), read_text(golden / name));
    }
    EXPECT_EQ(python_layout_check(bundle), "ok");
    // Directories 0777 and files 0666, each less the mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A process can read its umask only by setting it, hence the pair of calls that puts 0 in and
    // the old mask straight back. With a mask of 022 the directory must be 0755 and the file 0644.
    EXPECT_EQ(fs::status(bundle).permissions(), static_cast<fs::perms>(0777 & ~mask));
    EXPECT_EQ(fs::status(bundle / "manifest.json").permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST(IncidentBundle, EdgeCases) {
    ScopedTimeZone tz("UTC");
    TempDir home;
    {
        SCOPED_TRACE("never armed: nothing is created");
        FakeClocks clocks;
        // The refusal has to come before the file system is touched, which the check for an empty
        // directory proves.
        FlightRecorder off{clocks.clock()};
        const auto written = off.export_bundle(home.path().string());
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "Flight recorder is off");
        EXPECT_TRUE(fs::is_empty(home.path()));
    }
    {
        SCOPED_TRACE("frozen right after arming without packets: seven files, empty arrays");
        FakeClocks clocks;
        FlightRecorder r{clocks.clock()};
        r.state = RecorderState::Armed;
        r.armed_at = clocks.utc;
        RecordInputs in;
        in.record_into(r);
        ASSERT_TRUE(r.freeze("manual freeze"));
        // A record call adds a connection snapshot even when the list of connections is empty, so
        // the one taken above is removed here. Only then do the "[]" of connections.json and the
        // summary's line about no snapshots apply.
        r.connection_snapshots.clear();
        const auto written = r.export_bundle(home.path().string());
        ASSERT_TRUE(written) << written.error();
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(*written)) ++files;
        EXPECT_EQ(files, 7u);
        EXPECT_FALSE(fs::exists(fs::path(*written) / "packets.pcap"));
        EXPECT_EQ(read_text(fs::path(*written) / "connections.json"), "[]");
        EXPECT_EQ(read_text(fs::path(*written) / "alerts.json"), "[]");
        const std::string manifest = read_text(fs::path(*written) / "manifest.json");
        EXPECT_NE(manifest.find("\"state\": \"frozen\""), std::string::npos);
        EXPECT_NE(manifest.find("\"window_seconds\": 300,"), std::string::npos);
        EXPECT_NE(manifest.find("\"freeze_reason\": \"manual freeze\""), std::string::npos);
        EXPECT_NE(read_text(fs::path(*written) / "health.json").find("\"gateway_rtt_ms\": null"), std::string::npos);
        const std::string summary = read_text(fs::path(*written) / "summary.md");
        for (const char* line : {"- Packets retained: `0`\n", "- Expert errors: `0`\n", "- Expert warnings: `0`\n",
                                 "- Top protocols: none captured\n", "- No connection snapshots captured\n",
                                 "- Gateway: RTT —  Loss 100%\n", "- No process bandwidth snapshot available\n",
                                 "- Queries: `0`  Responses: `0`  NXDOMAIN: `0`\n", "- Top domains: none\n"})
            EXPECT_NE(summary.find(line), std::string::npos) << line;
    }
    {
        SCOPED_TRACE("an armed recorder exported as it is: named after arming, state armed");
        FakeClocks clocks;
        FlightRecorder r{clocks.clock()};
        r.state = RecorderState::Armed;
        // The clock stands at 19:40:31 and arming is put an hour earlier, so the name can tell the
        // two apart: 184031 comes from armed_at, while 194031 would mean the time of the export.
        // There is no frozen_at to take, and the manifest says null.
        r.armed_at = clocks.utc - 1h;
        const auto written = r.export_bundle(home.path().string());
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(fs::path(*written).filename(), "lumacord_incident_20261216_184031");
        const std::string manifest = read_text(fs::path(*written) / "manifest.json");
        EXPECT_NE(manifest.find("\"state\": \"armed\""), std::string::npos);
        EXPECT_NE(manifest.find("\"frozen_at\": null"), std::string::npos);
    }
}

TEST(IncidentSummary, EdgeCases) {
    ScopedTimeZone tz("UTC");
    FakeClocks clocks;
    FlightRecorder r{clocks.clock()};
    r.state = RecorderState::Armed;
    RecordInputs in;
    // Seven protocols for five places: TCP 3, DNS and UDP 2 each, then ARP, ICMP, NTP and QUIC
    // with 1 each. UDP comes before DNS in the input, so only sorting ties by name puts DNS first,
    // and the same rule leaves NTP and QUIC out.
    const char* protocols[] = {"TCP", "TCP", "TCP", "UDP", "UDP", "DNS", "DNS", "ARP", "ICMP", "NTP", "QUIC"};
    std::uint64_t n = 0;
    for (const char* p : protocols) in.packets.push_back(packet(++n, p));
    in.connections = {connection("10.0.0.1:22"), connection("10.0.0.2:80"), connection("10.0.0.2:80")};
    in.processes = {process("a|b*c_[d]", std::nullopt, 1500.0, 250.0, 2)};
    // Alerts 0 to 11 make twelve, two more than the summary lists, so it must start at alert 2.
    for (int i = 0; i < 12; ++i) in.raise("alert " + std::to_string(i));
    in.record_into(r);
    // The window and reason are set after recording, straight into the fields, so they change what
    // is printed and not what was kept. 90 seconds is no whole number of minutes and prints as
    // `90s`; 300 further down prints as `5m`. armed_at is never set, so the line for it must be
    // missing.
    r.window = 90s;
    r.freeze_reason = "critical port scan alert";

    const std::string summary = collectors::incident::write_incident_summary(r);
    struct Case {
        const char* what;
        const char* text;
        bool present;
    };
    // Each text is searched for in the whole summary, and `present` says whether it must be there.
    // The bracket in "— alert 1 (" matters: without it the search would also hit alert 10 and
    // alert 11.
    const Case cases[] = {
        {"90 seconds", "- Window: `90s`\n", true},
        {"no arming time", "- Armed:", false},
        {"the reason", "- Trigger: `critical port scan alert`\n", true},
        {"the five most frequent protocols, ties in name order",
         "- Top protocols: TCP (3), DNS (2), UDP (2), ARP (1), ICMP (1)\n", true},
        {"endpoints by count", "- `10.0.0.2:80` — 2 connections\n- `10.0.0.1:22` — 1 connections\n", true},
        {"no pid, Markdown specials unchanged",
         "- `a|b*c_[d]` (pid `—`): RX `1.5 KB/s`, TX `0.2 KB/s`, conns `2`\n", true},
        {"the newest ten alerts", "Warning / Port Scan — alert 2 (detail)\n", true},
        {"the two oldest left out", "— alert 1 (", false},
        {"the last line ends the text", "— alert 11 (detail)\n", true},
        {"health", "- Gateway: RTT —  Loss 100%\n- DNS: RTT —  Loss 100%\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary.find(c.text) != std::string::npos, c.present) << c.what << "\n" << summary;
    EXPECT_TRUE(summary.ends_with("alert 11 (detail)\n"));

    r.window = 300s;
    EXPECT_NE(collectors::incident::write_incident_summary(r).find("- Window: `5m`\n"), std::string::npos);
    // Unlike export_bundle, the summary does not refuse a recorder that was never armed. Each
    // section then says that nothing was captured.
    FlightRecorder empty{clocks.clock()};
    const std::string nothing = collectors::incident::write_incident_summary(empty);
    for (const char* line : {"- No health samples captured\n", "- No bandwidth samples captured\n",
                             "- No connection snapshots captured\n", "- No DNS samples captured\n"})
        EXPECT_NE(nothing.find(line), std::string::npos) << line;
    EXPECT_TRUE(nothing.ends_with("## Alert Timeline\n\n- No alert events captured\n"));
}

// Folds both outcomes into one string so that a test needs one comparison. An export that succeeds
// where an error was expected shows the path it wrote to.
std::string export_error(const FlightRecorder& r, const fs::path& directory) {
    const auto written = r.export_bundle(directory.string());
    return written ? "saved " + *written : written.error();
}

// Sorted because a directory iterator promises no order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whatever holds the bundle's name, the export makes a directory of its own beside it and leaves
// the thing in the way as it was: nothing is ever written through a link or into a directory that
// was there before, and a FIFO at a file name cannot block it.
TEST(IncidentBundle, ATakenNameGetsTheNextNumberAndIsLeftAlone) {
    ScopedTimeZone tz("UTC");
    TempDir home;
    GoldenIncident incident;
    // export_bundle is called on a const recorder, so it leaves the record as it is and the same
    // incident can be exported again below.
    const auto& r = incident.recorder;
    const std::string name = "lumacord_incident_20261216_194032";
    const fs::path bundle = home.path() / name;
    const std::string victim_text = "keep me";
    const std::string golden_alerts = read_text(fs::path(LUMACORD_FIXTURES) / "incident-bundle" / "alerts.json");

    write_text(bundle, victim_text);  // a file
    fs::create_directory(home.path() / "target");
    // Were the link followed, the bundle's files would land in "target", which has to be empty
    // afterwards.
    fs::create_directory_symlink(home.path() / "target", home.path() / (name + "-2"));  // a link
    fs::create_directory(home.path() / (name + "-3"));  // an earlier bundle, with a FIFO planted in it
    // Opening a FIFO for writing waits until someone reads it, so an export that reused this
    // directory would hang at its first file instead of failing.
    ASSERT_EQ(::mkfifo((home.path() / (name + "-3") / "manifest.json").c_str(), 0600), 0);
    write_text(home.path() / "victim", victim_text);
    fs::create_directory(home.path() / (name + "-4"));  // a link to a victim at a file name
    fs::create_symlink(home.path() / "victim", home.path() / (name + "-4") / "alerts.json");

    // The plain name and -2, -3 and -4 are taken by a file, a link and two directories. Numbering
    // starts at 2, so the first free name is -5.
    EXPECT_EQ(export_error(r, home.path()), "saved " + bundle.string() + "-5");
    EXPECT_EQ(read_text(home.path() / (name + "-5") / "alerts.json"), golden_alerts);
    EXPECT_EQ(read_text(bundle), victim_text);
    EXPECT_TRUE(fs::is_empty(home.path() / "target"));
    EXPECT_EQ(names_in(home.path() / (name + "-3")), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(names_in(home.path() / (name + "-4")), std::vector<std::string>{"alerts.json"});
    EXPECT_EQ(read_text(home.path() / "victim"), victim_text);

    // The same incident again: a second directory, the first one untouched.
    write_text(home.path() / (name + "-5") / "note", "mine");
    EXPECT_EQ(export_error(r, home.path()), "saved " + bundle.string() + "-6");
    EXPECT_EQ(read_text(home.path() / (name + "-5") / "note"), "mine");
}

// Two incidents frozen within one second: each bundle holds its own manifest and packets.
TEST(IncidentBundle, TwoIncidentsOfOneSecondGetTwoConsistentBundles) {
    ScopedTimeZone tz("UTC");
    TempDir home;
    GoldenIncident first;
    FakeClocks clocks;
    FlightRecorder second{clocks.clock()};
    second.state = RecorderState::Armed;
    second.armed_at = first.recorder.armed_at;
    ASSERT_TRUE(second.freeze("manual freeze"));
    // The second recorder's own clock still reads 19:40:31, while the first incident was frozen at
    // 19:40:32. Copying the time over gives both the same bundle name, which is the clash under
    // test.
    second.frozen_at = first.recorder.frozen_at;
    // The first record must hold packets and the second none; otherwise the packet counts and the
    // presence of packets.pcap could not show whose files ended up where.
    ASSERT_FALSE(first.recorder.packets.empty());

    const auto a = first.recorder.export_bundle(home.path().string());
    const auto b = second.export_bundle(home.path().string());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*b, *a + "-2");
    EXPECT_NE(read_text(fs::path(*a) / "manifest.json").find(
                  fmt::format("\"packet_count\": {},", first.recorder.packets.size())),
              std::string::npos);
    EXPECT_TRUE(fs::exists(fs::path(*a) / "packets.pcap"));
    EXPECT_NE(read_text(fs::path(*b) / "manifest.json").find("\"packet_count\": 0,"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(*b) / "packets.pcap"));
}

TEST(IncidentBundle, FailuresAreReportedAndLeaveNothingBehind) {
    ScopedTimeZone tz("UTC");
    TempDir home;
    GoldenIncident incident;
    const auto& r = incident.recorder;
    const std::string name = "lumacord_incident_20261216_194032";
    const std::string victim_text = "keep me";
    {
        SCOPED_TRACE("HOME under a file");
        write_text(home.path() / "file", victim_text);
        // The error names the whole path of the bundle, although it is a parent, a plain file used
        // as a directory, that stops the creation.
        EXPECT_EQ(export_error(r, home.path() / "file" / "home"),
                  "Failed to create incident directory " + (home.path() / "file" / "home" / name).string() +
                      ": Not a directory (os error 20)");
    }

    const fs::path mount_point = home.path() / "mnt";
    fs::create_directory(mount_point);
    // Mounts a tmpfs inside a private mount namespace, exports into it and returns the error, a
    // bar, and the names of the bundle files left behind. The look at the files happens inside the
    // callback, where the tmpfs is mounted. Nothing after the bar means nothing was left.
    const auto mounted = [&](const char* options, unsigned long flags) {
        return in_private_mounts([&]() -> std::string {
            if (::mount("tmpfs", mount_point.c_str(), "tmpfs", flags, options) != 0) return "mount failed";
            const std::string error = export_error(r, mount_point / "home");
            std::string kept;
            for (const char* f : kBundleFiles)
                if (fs::exists(mount_point / "home" / name / f)) kept += std::string(" ") + f;
            return error + " |" + kept;
        });
    };
    if (const auto read_only = mounted("size=64k", MS_RDONLY)) {
        EXPECT_EQ(*read_only, "Failed to create incident directory " + (mount_point / "home" / name).string() +
                                  ": Read-only file system (os error 30) |");
    }
    // Two pages: manifest.json takes one, the connection snapshots need more than the other.
    GoldenIncident big;
    for (int i = 0; i < 200; ++i) big.in.connections.push_back(connection("192.0.2." + std::to_string(i) + ":443"));
    // Only an armed recorder records, so the state is switched to armed and back by hand.
    // frozen_at keeps its value from the constructor, and with it the bundle keeps the expected
    // name.
    big.recorder.state = RecorderState::Armed;
    big.in.record_into(big.recorder);
    big.recorder.state = RecorderState::Frozen;
    if (const auto full = in_private_mounts([&]() -> std::string {
            if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=8k") != 0) return "mount failed";
            const std::string error = export_error(big.recorder, mount_point);
            return error + " | " + (fs::exists(mount_point / name) ? "kept" : "gone");
        })) {
        // The bundle directory went too: a half bundle would pass for a whole one.
        EXPECT_EQ(*full, "Failed to write " + (mount_point / name / "connections.json").string() +
                             ": No space left on device (os error 28) | gone");
    } else {
        // Reached only after the case of HOME under a file has run, so that one is checked without
        // root too.
        GTEST_SKIP() << "no mount namespace: the tmpfs cases need root";
    }
}

// Only packets missing inside the record's own time span count as dropped: the kernel's drops
// from the step before the oldest packet kept on. Measured before: the feed's overflow, packets
// older than the newest 20,000 that the cap keeps anyway, read as 119,272 "dropped" in 4 s and
// summary.md said the recorder "fell behind".
TEST(IncidentBundle, OnlyPacketsMissingInsideTheSpanCountAsDropped) {
    ScopedTimeZone tz("UTC");
    TempDir home;
    collectors::packets::RecorderFeed feed(3);
    FakeClocks clocks;
    FlightRecorder recorder{clocks.clock()};
    recorder.state = RecorderState::Armed;
    recorder.armed_at = clocks.utc;
    RecordInputs in;
    in.capture_drops = 40;  // before arming: not this record's
    collectors::packets::FedPackets fed;
    // One tick: empties the feed into the inputs, records, then moves the monotonic clock. `drops`
    // is the capture's running total and not the increase, so the recorder has to take the
    // difference from the step before.
    auto step = [&](std::uint64_t drops) {
        feed.take(fed);
        in.packets = std::move(fed.records);
        in.capture_drops = drops;
        in.record_into(recorder);
        clocks.monotonic += std::chrono::seconds(1);
    };

    feed.open();
    // A step without packets whose only effect is the starting total. The 40 earlier drops become
    // the base for the differences that follow.
    step(40);
    for (std::uint64_t n = 1; n <= 6; ++n) feed.push(packet(n));  // the feed keeps 4, 5, 6
    // The total goes from 40 to 45, so 5 drops count. Packets 1 to 3, pushed out of the feed of
    // three, add nothing. The next step adds 47 - 45 = 2 and gives 7.
    step(45);
    ASSERT_EQ(recorder.packets.size(), 3u);
    EXPECT_EQ(recorder.packets.front().packet->number, 4u);
    EXPECT_EQ(recorder.dropped_packets, 5u) << "the feed's overflow is no loss; the kernel's 5 are";
    feed.push(packet(7));
    step(47);
    EXPECT_EQ(recorder.dropped_packets, 7u);

    // The window moves past the packets of the first steps: their drops leave with them.
    clocks.monotonic += recorder.window;
    feed.push(packet(8));
    // Counting from the first step, the earlier ones ran at 0, 1 and 2 seconds and this one runs
    // at 303. With a window of 300 the cutoff is 3, so packets 4 to 7 leave together with their 7
    // drops. Packet 8 and 50 - 47 = 3 drops stay.
    step(50);
    ASSERT_EQ(recorder.packets.size(), 1u);
    EXPECT_EQ(recorder.dropped_packets, 3u);

    ASSERT_TRUE(recorder.freeze("manual freeze"));
    const auto written = recorder.export_bundle(home.path().string());
    ASSERT_TRUE(written) << written.error();
    const auto manifest = nlohmann::json::parse(read_text(fs::path(*written) / "manifest.json"));
    EXPECT_EQ(manifest["packet_count"], 1);
    EXPECT_EQ(manifest["dropped_packets"], 3);
    EXPECT_NE(read_text(fs::path(*written) / "summary.md")
                  .find("- Packets dropped: `3` (missing inside this bundle's time span: the kernel dropped them "
                        "before the capture could read them)"),
              std::string::npos);

    // Without drops the summary has no such line; re-arming starts the count again.
    recorder.reset();
    EXPECT_EQ(recorder.dropped_packets, 0u);
    EXPECT_EQ(collectors::incident::write_incident_summary(recorder).find("Packets dropped"), std::string::npos);
}

}  // namespace
}  // namespace lumacord
