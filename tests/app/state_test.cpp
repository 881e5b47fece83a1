// Building the state: the capture interface rule and the initial values taken from the
// configuration.
#include <gtest/gtest.h>

#include "../app_fixtures.hpp"
#include "../scoped_env.hpp"
#include "../wait_until.hpp"
#include "app.hpp"
#include "collectors/packets/capture.hpp"
#include "ui/common.hpp"

namespace lumacord {
namespace {

using testing::iface;

// A configured name is taken as it stands, even when no interface bears it. Otherwise loopback and
// down interfaces are passed over, an interface with an IPv4 address beats one without, and "en0"
// is the last resort. In the list lo, wg0, lo0, eth0 the choice is eth0, although wg0 is up and
// comes earlier.
TEST(CaptureInterface, ChoiceRule) {
    struct Case {
        const char* name;
        // Empty means that nothing is configured and the list decides.
        std::string configured;
        std::vector<InterfaceInfo> interfaces;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {"configured wins", "wlan9", {iface("eth0", true, "10.0.0.2")}, "wlan9"},
        {"only lo up", "", {iface("lo", true, "127.0.0.1"), iface("eth0", false, "10.0.0.2")}, "en0"},
        {"nothing read", "", {}, "en0"},
        {"up with IPv4 before up without, wherever it stands", "",
         {iface("lo", true, "127.0.0.1"), iface("wg0", true, {}), iface("lo0", true, "127.0.0.1"),
          iface("eth0", true, "10.0.0.2")},
         "eth0"},
        {"up without IPv4 when none has one", "", {iface("lo", true, "127.0.0.1"), iface("wg0", true, {})}, "wg0"},
        {"down with IPv4 never", "", {iface("eth0", false, "10.0.0.2"), iface("tun0", true, {})}, "tun0"},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_capture_interface(c.configured, c.interfaces), c.chosen) << c.name;
}

TEST(InitialState, ATabThatIsNotShownStartsOnTheDashboard) {
    LumacordConfig config;
    config.default_tab = "insights";
    EXPECT_EQ(App::for_tests(config).current_tab, Tab::Dashboard);  // a blank screen otherwise
    // Only this flag changes between the two Apps, so it alone decides whether the configured tab
    // is accepted.
    config.insights_enabled = true;
    EXPECT_EQ(App::for_tests(config).current_tab, Tab::Insights);
}

// Builds two Apps from one configuration: the first with values that must fall back or be
// normalised, the second with values that must be taken over.
TEST(InitialState, FromTheConfiguration) {
    LumacordConfig config;
    config.default_tab = "processes";
    // Not a known window, so the App falls back to five minutes; "1h" further down is accepted.
    config.timeline_window = "2h";
    // An empty filter text becomes no filter at all rather than a filter holding an empty string.
    config.bpf_filter = "";
    config.show_geo = false;
    config.packet_follow = false;
    // Theme lookup ignores case, and the App then carries the theme's own lower-case name.
    config.theme = "Nord";
    const App app = App::for_tests(config);
    EXPECT_EQ(app.current_tab, Tab::Processes);
    EXPECT_EQ(app.timeline_window, TimelineWindow::FiveMinutes);
    EXPECT_FALSE(app.bpf_filter);
    EXPECT_FALSE(app.show_geo);
    EXPECT_FALSE(app.packet_follow);
    EXPECT_EQ(app.theme.name, "nord");
    // Insights stay off unless enabled, so nothing is built for them; the second App below has
    // them.
    EXPECT_FALSE(app.insights);
    EXPECT_FALSE(app.selected_packet);
    EXPECT_FALSE(app.interface_selected);
    EXPECT_EQ(app.stats_range, StatsRange::Session);
    EXPECT_EQ(app.timeline_filter, TimelineFilter::All);
    EXPECT_EQ(app.sort_states, sort::default_sort_states());
    EXPECT_EQ(app.recorder.state, collectors::incident::RecorderState::Off);
    // 300 seconds is the window that the arming message shows as "5m".
    EXPECT_EQ(app.recorder.window, std::chrono::seconds(300));
    // The same last resort that the choice rule gives when there is no interface to pick.
    EXPECT_EQ(app.capture_interface, "en0");
    EXPECT_FALSE(app.packets.capturing());

    config.timeline_window = "1h";
    config.bpf_filter = "tcp port 80";
    config.insights_enabled = true;
    const App other = App::for_tests(config);
    EXPECT_EQ(other.timeline_window, TimelineWindow::OneHour);
    EXPECT_EQ(other.bpf_filter, "tcp port 80");
    EXPECT_TRUE(other.insights);
}

// The message quotes the path as configured, with the tilde left in place, and names the web
// service as the fallback.
TEST(InitialState, AnUnusableGeoIpDatabaseIsToldOnceInTheStatus) {
    LumacordConfig config;
    config.geoip_db = "~/GeoLite2-City.mmdb";
    App app = App::for_tests(config);
    const std::string told =
        "GeoIP database ~/GeoLite2-City.mmdb not usable: No such file or directory (os error 2); using the web service";
    EXPECT_EQ(app.status_message, told);
    // Ties the wording to the check that tells failures from other messages; a reworded text must
    // still be recognised by it.
    EXPECT_TRUE(ui::common::is_failure_message(told));
    // Five ticks age the text out. That it is gone afterwards also shows that the ticks did not
    // report the database again.
    for (int i = 0; i < 5; ++i) app.tick();
    EXPECT_FALSE(app.status_message);
    EXPECT_FALSE(App::for_tests(LumacordConfig{}).status_message);
}

// Screens and keys are tested on this App; a thread would outlive the test and race its fixtures.
TEST(InitialState, TestAppStartsNoThread) {
    const auto before = testing::thread_count();
    // Kept in a named variable so that the App is still alive when the threads are counted.
    const App app = App::for_tests(LumacordConfig{});
    // At most, not equal: a thread left from earlier work may end between the two counts and lower
    // the second.
    EXPECT_LE(testing::thread_count(), before);
}

TEST(ExportDir, HomeOnlyWhenUsable) {
    testing::ScopedEnv env;
    env.set("HOME", "/home/ann");
    EXPECT_EQ(export_dir(), "/home/ann");
    // nullopt removes the variable, which is a different case from setting it to an empty string.
    env.set("HOME", std::nullopt);
    EXPECT_EQ(export_dir(), ".");
    env.set("HOME", "");  // would put the files in the root directory
    EXPECT_EQ(export_dir(), ".");
    // The byte 0xff cannot occur in UTF-8, so this path is refused and the current directory is
    // used.
    env.set("HOME", "/home/\xff");
    EXPECT_EQ(export_dir(), ".");
}

// Walks the recorder through its states by key: R arms when off, disarms when armed and arms anew
// when frozen; F freezes only an armed recorder; E on a recorder that is off just tells the user
// to arm it.
TEST(RecorderKeys, ArmFreezeExport) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("HOME", dir.path().string());
    App app = App::for_tests();
    int capture_starts = 0;
    // Replaces the capture pass with a counter, so arming starts no real capture and the start can
    // be checked.
    app.passes.capture = [&] { ++capture_starts; };
    using tui::KeyCode;
    // The keys arrive as capital letters, which is how Shift+R reaches the App here.
    auto press = [&](char32_t c) { app.handle_key(tui::KeyEvent{KeyCode::Char(c)}); };

    press(U'F');  // off: nothing, no message
    EXPECT_FALSE(app.status_message);
    press(U'E');
    EXPECT_EQ(app.status_message, "Arm the flight recorder first with Shift+R");

    press(U'R');
    EXPECT_EQ(app.recorder.state, collectors::incident::RecorderState::Armed);
    EXPECT_TRUE(app.recorder.armed_at);
    EXPECT_EQ(capture_starts, 1);
    EXPECT_EQ(app.status_message, "Flight recorder armed (5m)");
    press(U'R');
    EXPECT_EQ(app.recorder.state, collectors::incident::RecorderState::Off);
    // Disarming clears the arming time as well as the state.
    EXPECT_FALSE(app.recorder.armed_at);
    EXPECT_EQ(app.status_message, "Flight recorder disarmed");

    press(U'R');
    press(U'F');
    EXPECT_EQ(app.recorder.state, collectors::incident::RecorderState::Frozen);
    EXPECT_EQ(app.status_message, "Incident frozen: manual freeze");
    press(U'F');  // frozen: nothing
    EXPECT_EQ(app.status_message, "Incident frozen: manual freeze");
    press(U'R');  // frozen: arms again, the old record dropped
    EXPECT_EQ(app.recorder.state, collectors::incident::RecorderState::Armed);
    // The reason belongs to the dropped record; left in place it would describe an incident the
    // new recording does not hold.
    EXPECT_FALSE(app.recorder.freeze_reason);
}

// Adds records numbered first to last, both included, by both routes: one at a time to the
// recorder's feed, then as a single batch to the store.
void store_records(App& app, std::uint64_t first, std::uint64_t last) {
    std::vector<std::shared_ptr<const collectors::packets::PacketRecord>> batch;
    for (std::uint64_t n = first; n <= last; ++n) {
        auto r = std::make_shared<collectors::packets::PacketRecord>();
        r->number = n;
        r->protocol = "TCP";
        r->raw.assign(60, 0);
        // Feed and batch share one record through pointers to const. The feed gets a copy of the
        // pointer before the last one is moved into the batch.
        std::shared_ptr<const collectors::packets::PacketRecord> record = std::move(r);
        app.packets.recorder_feed().push(record);  // as the capture thread hands it over
        batch.push_back(std::move(record));
    }
    collectors::packets::flush_batch(*app.packets.shared().packets, batch);
}

TEST(RecorderKeys, ArmingTakesOnlyWhatComesAfterItAndExportFreezesFirst) {
    using collectors::network_intel::AlertCategory;
    using collectors::network_intel::AlertSeverity;
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("HOME", dir.path().string());
    App app = App::for_tests();
    app.passes.capture = [] {};
    // Plenty of packets and alerts from before arming, so that any of them slipping into the
    // recording would show.
    store_records(app, 1, 3000);
    for (int i = 0; i < 150; ++i) app.intel.push_alert(AlertSeverity::Warning, AlertCategory::Bandwidth, "old", "");

    app.handle_key(tui::KeyEvent{tui::KeyCode::Char(U'R')});
    EXPECT_TRUE(app.recorder.packets.empty());
    EXPECT_TRUE(app.recorder.alert_events.empty());
    // Arming notes the newest packet number already present; packets up to 3000 count as old.
    EXPECT_EQ(app.recorder.last_packet_number, 3000u);
    EXPECT_EQ(app.recorder.health_snapshots.size(), 1u);  // the first snapshot

    store_records(app, 3001, 3002);
    for (int i = 0; i < 4; ++i) app.intel.push_alert(AlertSeverity::Warning, AlertCategory::Bandwidth, "new", "");
    app.record_flight_snapshot();
    // Stops here on a wrong size, because front() on an empty container is undefined.
    ASSERT_EQ(app.recorder.packets.size(), 2u);
    EXPECT_EQ(app.recorder.packets.front().packet->number, 3001u);
    EXPECT_EQ(app.recorder.alert_events.size(), 4u);

    // Export on an armed recorder freezes it first, so the bundle is written from a recording that
    // no longer changes.
    app.handle_key(tui::KeyEvent{tui::KeyCode::Char(U'E')});
    EXPECT_EQ(app.recorder.state, collectors::incident::RecorderState::Frozen);
    EXPECT_EQ(app.recorder.freeze_reason, "manual export");
    const std::string saved = "Incident bundle saved to " + dir.path().string() + "/lumacord_incident_";
    ASSERT_TRUE(app.status_message);
    EXPECT_EQ(app.status_message->substr(0, saved.size()), saved);
    // "Incident bundle saved to " is 25 characters long, so the rest of the message is the bundle
    // directory.
    EXPECT_TRUE(std::filesystem::exists(app.status_message->substr(25) + "/packets.pcap"));

    // HOME now names a plain file, under which no directory can be created. The file must exist
    // before the key is pressed.
    env.set("HOME", (dir.path() / "manifest.json").string());  // a file: the directory cannot be made
    testing::write_text(dir.path() / "manifest.json", "x");
    app.handle_key(tui::KeyEvent{tui::KeyCode::Char(U'E')});
    ASSERT_TRUE(app.status_message);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
    // the system's own error text after it is left open.
    EXPECT_EQ(app.status_message->rfind("Incident export failed: Failed to create incident directory ", 0), 0u)
        << *app.status_message;
}

}  // namespace
}  // namespace lumacord
