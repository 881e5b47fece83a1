// The application state: the configuration copy and theme, the tab and overlays shown, every tab's
// selection, scroll, filter and mode, the collector handles, the histories the tick builds and the
// status texts. The run loop owns the one App; screens read it, the key, mouse and tick handlers
// change it between frames. Worker threads never see it: they share only their collector's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tabs.hpp"
#include "app_types.hpp"
#include "collectors/connection_history.hpp"
#include "collectors/background_read.hpp"
#include "collectors/connections.hpp"
#include "collectors/geo.hpp"
#include "collectors/health.hpp"
#include "collectors/incident.hpp"
#include "collectors/insights.hpp"
#include "collectors/network_info.hpp"
#include "collectors/network_intel.hpp"
#include "collectors/packets.hpp"
#include "collectors/process_bandwidth.hpp"
#include "collectors/traceroute.hpp"
#include "collectors/traffic.hpp"
#include "collectors/whois.hpp"
#include "config.hpp"
#include "result.hpp"
#include "sort.hpp"
#include "theme.hpp"
#include "tui/input.hpp"
#include "tui/rect.hpp"
#include "ui/drawn_rows.hpp"
#include "ui/sort_picker.hpp"

namespace lumacord {

// The remote metrics stream (remote.hpp); run_app is handed none without --remote.
namespace remote {
class RemoteSink;
}
using remote::RemoteSink;

namespace tui {
class Frame;
class Terminal;
class Renderer;
}  // namespace tui

using collectors::traffic::InterfaceInfo;

// The collector passes that the tick, the refresh key and start-up begin. The App binds them to
// its own collectors; tests replace them with recorders, so nothing runs a command.
struct CollectorPasses {
    std::function<void()> traffic;                  // TrafficCollector::start
    std::function<void()> connections;              // ConnectionCollector::start
    std::function<void(std::optional<std::string> gateway, std::optional<std::string> dns)> health;
    std::function<void(std::string target)> traceroute;
    std::function<void()> process_cpu;              // ProcessBandwidthTracker::refresh_cpu
    // Reads of the interface facts and of the gateway and DNS servers, off the run loop: the
    // starts return at once, the takes give the newest finished reading not taken yet.
    std::function<void()> interfaces;
    std::function<void()> network;
    std::function<std::optional<Result<std::vector<InterfaceInfo>>>()> take_interfaces;
    std::function<std::optional<collectors::network_info::NetworkReading>()> take_network;
    // PacketCollector::start_capture on `capture_interface` with `bpf_filter`, read when called.
    std::function<void()> capture;
};

// One remote host of the Topology tab.
struct TopologyEndpoint {
    std::string address;  // host part of the remote address, without port or brackets
    std::size_t connection_count = 0;

    bool operator==(const TopologyEndpoint&) const = default;
};

// The kernel-probe (eBPF) source of connection RTTs; never switched on.
enum class EbpfStatus : std::uint8_t { Off };

// Keys of the rate histories: (process text, host text) and (display name, process id).
using RemoteKey = std::pair<std::string, std::string>;
using ProcessKey = std::pair<std::string, std::optional<std::uint32_t>>;

inline constexpr std::size_t REMOTE_HISTORY_LENGTH = 30;
inline constexpr std::size_t PROCESS_HISTORY_LENGTH = 60;
inline constexpr std::size_t INTERFACE_EVENT_LIMIT = 200;
inline constexpr std::uint32_t STATUS_TICKS = 5;

class App {
public:
    // The live state: loads the configuration, starts the reads of the interfaces and the network
    // facts and the packet capture (no other collector pass). Cannot fail.
    App();
    // A state for tests built from `config`: nothing is read from the machine beyond the host
    // name, nothing captures, and every collector pass is a no-op until the test sets `passes`.
    static App for_tests(LumacordConfig config = {});
    // The same with the packet collector's reverse-DNS resolver given (a scripted lookup).
    static App for_tests(LumacordConfig config, collectors::packets::DnsResolver dns);

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- Handlers (the run loop's only ways in) ----

    // True when the key asks to quit.
    bool handle_key(const tui::KeyEvent& key);
    // True while a text line holds the keyboard: a filter line on its tab, the settings editor's
    // edit mode or the sort picker's search.
    bool typing() const;
    // The main key map: the global keys, then the current tab's own keys.
    bool handle_normal_key(const tui::KeyEvent& key);
    void handle_mouse(const tui::MouseEvent& mouse);
    void tick();
    // Moves the current tab's selection or scroll offset by `delta` rows.
    void scroll(std::int64_t delta);

    // The remote hosts of the current connections in the Topology tab's order.
    std::vector<TopologyEndpoint> topology_endpoints() const;
    // Steps `capture_interface` to the next interface that is up (the first when it is not among them).
    void next_capture_interface();

    // The first traffic, connection, connection-history, health and traceroute passes.
    void start_first_passes();
    // Stops the capture and waits for its thread; the run loop's last step on quit.
    void stop_capture();

    // ---- Flight-recorder controls ----
    void arm_flight_recorder();
    void disarm_flight_recorder();
    void freeze_flight_recorder(const std::string& reason);
    void export_incident();
    void record_flight_snapshot();

    // The insights engine's snapshot of the current store, connections, health and rates (the
    // tick's and the `a` key's). Takes each lock in turn, the store's only for the build.
    collectors::insights::InsightSnapshot insight_snapshot() const;

    // Sets the status line and restarts its five-tick life.
    void set_status(std::string message);
    void set_settings_message(std::string message);

    // ---- Configuration and appearance ----
    LumacordConfig config;
    Theme theme;
    bool show_geo = true;
    bool packet_follow = true;
    TimelineWindow timeline_window = TimelineWindow::FiveMinutes;
    std::string capture_interface;
    std::optional<std::string> bpf_filter;

    // ---- Navigation and overlays ----
    Tab current_tab = Tab::Dashboard;
    bool paused = false;
    bool help_open = false;
    std::size_t help_scroll = 0;
    bool settings_open = false;
    bool settings_editing = false;
    std::size_t settings_row = 0;
    std::string settings_input;
    ui::sort_picker::SortPicker sort_picker;
    std::map<std::uint8_t, sort::SortState> sort_states;
    tui::Rect frame_area;
    // The current tab's list as the last frame drew it: clicks and Enter pick from these rows.
    ui::DrawnLists drawn;

    // ---- Per-tab view state ----
    std::size_t connection_selected = 0;
    std::string connection_filter_input;
    std::optional<std::string> connection_filter;
    bool connection_filter_editing = false;
    ConnectionGroupMode group_mode = ConnectionGroupMode::Process;
    ConnectionStateFilter state_filter = ConnectionStateFilter::All;
    bool traceroute_open = false;
    std::size_t traceroute_scroll = 0;
    std::optional<std::size_t> interface_selected;
    InterfaceFilter interface_filter = InterfaceFilter::Active;
    std::size_t packet_scroll = 0;
    std::optional<std::uint64_t> selected_packet;
    std::string display_filter_input;
    std::optional<std::string> display_filter;
    bool display_filter_editing = false;
    bool stream_view_open = false;
    std::optional<std::uint32_t> selected_stream;
    std::size_t stream_scroll = 0;
    bool stream_hex = false;
    StreamDirection stream_direction = StreamDirection::Both;
    std::set<std::uint64_t> bookmarks;
    std::size_t stats_scroll = 0;
    StatsRange stats_range = StatsRange::Session;
    std::size_t topology_selected = 0;
    std::size_t timeline_selected = 0;
    TimelineFilter timeline_filter = TimelineFilter::All;
    std::size_t process_selected = 0;
    std::size_t insights_scroll = 0;

    // ---- Collectors, engines and host facts ----
    // Declared before `connections`, which is given its stream table.
    collectors::packets::PacketCollector packets;
    collectors::connections::ConnectionCollector connections;
    collectors::connections::ConnectionTracker connection_tracker;
    collectors::traffic::TrafficCollector traffic;
    collectors::health::HealthProber health;
    collectors::traceroute::TracerouteCollector traceroute;
    collectors::network_info::NetworkInfo network;
    collectors::BackgroundRead<Result<std::vector<InterfaceInfo>>> interface_reads;
    collectors::BackgroundRead<collectors::network_info::NetworkReading> network_reads;
    std::vector<InterfaceInfo> interfaces;
    std::vector<InterfaceInfo> previous_interfaces;  // as of the last comparison
    // No capture interface configured and no interface reading yet to choose one from.
    bool capture_waiting = false;
    collectors::process_bandwidth::ProcessBandwidthTracker process_bandwidth;
    collectors::geo::GeoResolver geo;
    collectors::whois::WhoisResolver whois;
    collectors::network_intel::NetworkIntel intel;
    std::optional<collectors::insights::InsightsEngine> insights;
    collectors::incident::FlightRecorder recorder;
    // The capture's hand-over to the recorder, kept from step to step so its buffers are reused.
    collectors::packets::FedPackets recorder_intake;
    bool recorder_started_capture = false;
    EbpfStatus ebpf_status = EbpfStatus::Off;

    // ---- Histories and tick state ----
    std::deque<InterfaceEvent> interface_events;  // oldest first, at most 200
    std::map<RemoteKey, std::deque<std::uint64_t>> remote_rx_history;    // at most 30 samples each
    std::map<ProcessKey, std::deque<std::uint64_t>> process_rx_history;  // at most 60 samples each
    std::uint64_t last_analyzed_packet = 0;
    std::chrono::steady_clock::time_point session_start;

    // ---- Status texts and counters ----
    std::optional<std::string> status_message;
    std::uint32_t status_ticks = 0;
    std::optional<std::string> settings_message;
    std::uint32_t settings_ticks = 0;
    std::uint32_t interface_ticks = 0;
    std::uint32_t connection_ticks = 0;
    std::uint32_t health_ticks = 0;

    CollectorPasses passes;

private:
    enum class Mode { Live, Test };
    App(LumacordConfig loaded, Mode mode, std::optional<collectors::packets::DnsResolver> dns = std::nullopt);
    App(ConfigLoad loaded, Mode mode);

    // The overlays' and the global keys' parts.
    bool handle_settings_key(const tui::KeyEvent& key);
    void handle_settings_edit_key(const tui::KeyEvent& key);
    void step_setting(int direction);
    void save_settings();
    void handle_sort_picker_key(const tui::KeyEvent& key, std::span<const std::string_view> columns);
    void scroll_up_or_stream();
    void scroll_down_or_stream();
    void open_filter_line();
    void step_theme();
    void refresh_all();
    void handle_escape();
    void handle_tab_key(const tui::KeyEvent& key);

    // The per-tab keys, one function per tab, each in its own file.
    void handle_dashboard_key(const tui::KeyEvent& key);
    void handle_connections_key(const tui::KeyEvent& key);
    void handle_interfaces_key(const tui::KeyEvent& key);
    void handle_packets_key(const tui::KeyEvent& key);
    void handle_stats_key(const tui::KeyEvent& key);
    void handle_topology_key(const tui::KeyEvent& key);
    void handle_timeline_key(const tui::KeyEvent& key);
    void handle_processes_key(const tui::KeyEvent& key);
    void handle_insights_key(const tui::KeyEvent& key);

    // The tick's steps.
    void start_interface_reads();
    // Takes the readings that have landed: interface events from consecutive readings, the
    // network facts, and the capture's start when it waited for the interfaces.
    void update_interfaces();
    void update_connection_histories();
    void analyze_new_packets();
    void check_bandwidth();
};

// The capture interface: the configured one when not empty; else the first interface that is
// up, has an IPv4 address and is not loopback ("lo", "lo0"); else the first that is up and not
// loopback; else "en0".
std::string choose_capture_interface(const std::string& configured, const std::vector<InterfaceInfo>& interfaces);

// Where exports go: HOME when it is set, not empty and valid UTF-8, else the working directory.
std::string export_dir();

// The tab shown at start: `default_tab`, or the Dashboard when that tab is not shown.
Tab start_tab(const LumacordConfig& config);

// The first DNS server, none when there is none: the health probe's DNS target.
std::optional<std::string> first_dns_server(const collectors::network_info::NetworkInfo& network);

// The interface events between two readings (the tick's comparison), stamped `now`.
std::vector<InterfaceEvent> interface_changes(const std::vector<InterfaceInfo>& previous,
                                              const std::vector<InterfaceInfo>& current,
                                              std::chrono::steady_clock::time_point now);

// The column table of a sortable tab (what the sort picker lists); empty for the others.
std::span<const std::string_view> sort_columns(Tab tab);

// The frame's content: records the area, draws the current tab's screen, then the open overlays.
void render_app(tui::Frame& frame, App& app);

// The tick's per-round sums of received rates: per (process, remote host) over the connections
// that are neither listening nor closed and have a remote address; per (display name, pid) over
// the established ones.
std::map<RemoteKey, double> remote_rx_sums(const std::vector<collectors::connections::Connection>& connections);
std::map<ProcessKey, double> process_rx_sums(const std::vector<collectors::connections::Connection>& connections);

// Appends each key's sum (rounded, clamped to u64) to its samples, dropping the keys without a
// sum this round and the samples beyond `length`.
template <class Key>
void append_rx_round(std::map<Key, std::deque<std::uint64_t>>& history, const std::map<Key, double>& sums,
                     std::size_t length);

// Draws one whole screen at the terminal's current size.
Result<void> draw_frame(const tui::Terminal& terminal, tui::Renderer& renderer, App& app);

// On a terminal already set up: builds the App, starts the event thread and runs draw, wait,
// handle until a key asks to quit (success) or a frame cannot be drawn or the event channel
// closes (error). `remote` may be null.
Result<void> run_app(tui::Terminal& terminal, RemoteSink* remote);

}  // namespace lumacord
