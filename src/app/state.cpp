// Building the application state.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "app.hpp"
#include "collectors/command.hpp"

namespace lumacord {

namespace {

bool is_loopback_name(const std::string& name) { return name == "lo" || name == "lo0"; }

// How long start-up gives the first interface and network readings.
constexpr std::chrono::milliseconds FIRST_READING_WAIT{150};

// A resolver for tests: its worker never runs `host`.
collectors::packets::DnsResolver quiet_resolver() {
    return collectors::packets::DnsResolver([](const std::string&) { return std::optional<std::string>(); });
}

// A test App sends nothing to the web services: its resolvers' fetches answer nothing.
collectors::geo::GeoOptions geo_options(bool quiet) {
    collectors::geo::GeoOptions options;
    if (quiet) options.fetch = [](const std::string&) { return std::optional<collectors::geo::GeoInfo>(); };
    return options;
}

collectors::whois::WhoisOptions whois_options(bool quiet) {
    collectors::whois::WhoisOptions options;
    if (quiet) options.fetch = [](const std::string&) { return std::optional<collectors::whois::WhoisInfo>(); };
    return options;
}

}  // namespace

std::string choose_capture_interface(const std::string& configured, const std::vector<InterfaceInfo>& interfaces) {
    if (!configured.empty()) return configured;
    for (const auto& i : interfaces)
        if (i.is_up && i.ipv4 && !is_loopback_name(i.name)) return i.name;
    for (const auto& i : interfaces)
        if (i.is_up && !is_loopback_name(i.name)) return i.name;
    return "en0";
}

std::string export_dir() {
    // An empty HOME would put the files in the root directory; it counts as unset.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return ".";
    const std::string text(home);
    if (!collectors::command::is_utf8(text)) return ".";
    return text;
}

App::App() : App(LumacordConfig::load_checked(), Mode::Live) {}

App::App(ConfigLoad loaded, Mode mode) : App(std::move(loaded.config), mode) {
    if (loaded.problem) set_status(*loaded.problem);
}

// The configured tab, unless it is not shown (Insights while insights are off): then the Dashboard,
// never a blank screen with no tab highlighted.
Tab start_tab(const LumacordConfig& config) {
    const Tab tab = tab_from_index(tab_index_from_name(config.default_tab));
    return tab == Tab::Insights && !config.insights_enabled ? Tab::Dashboard : tab;
}

App App::for_tests(LumacordConfig config) { return App(std::move(config), Mode::Test); }

App App::for_tests(LumacordConfig config, collectors::packets::DnsResolver dns) {
    return App(std::move(config), Mode::Test, std::move(dns));
}

App::App(LumacordConfig loaded, Mode mode, std::optional<collectors::packets::DnsResolver> dns)
    : config(std::move(loaded)),
      theme(Theme::from_name(config.theme)),
      show_geo(config.show_geo),
      packet_follow(config.packet_follow),
      timeline_window(timeline_window_from_name(config.timeline_window)),
      current_tab(start_tab(config)),
      sort_states(sort::default_sort_states()),
      packets(dns ? std::move(*dns) : mode == Mode::Live ? collectors::packets::DnsResolver() : quiet_resolver()),
      // Connection byte rates come from the captured conversations.
      connections(packets.streams()),
      interface_reads([] { return collectors::traffic::read_interface_info(); }),
      network_reads([] { return collectors::network_info::read_network(); }),
      geo(config.geoip_db, config.geoip_asn_db, geo_options(mode == Mode::Test)),
      whois(whois_options(mode == Mode::Test)),
      session_start(std::chrono::steady_clock::now()) {
    if (!config.bpf_filter.empty()) bpf_filter = config.bpf_filter;
    if (config.insights_enabled) insights.emplace(config.insights_model, config.insights_endpoint);
    intel.bandwidth_threshold = config.alerts.bandwidth_threshold;
    if (const auto& problem = geo.unusable_database()) set_status(*problem);

    if (mode == Mode::Test) {
        passes = CollectorPasses{
            .traffic = [] {},
            .connections = [] {},
            .health = [](std::optional<std::string>, std::optional<std::string>) {},
            .traceroute = [](std::string) {},
            .process_cpu = [] {},
            .interfaces = [] {},
            .network = [] {},
            .take_interfaces = [] { return std::optional<Result<std::vector<InterfaceInfo>>>(); },
            .take_network = [] { return std::optional<collectors::network_info::NetworkReading>(); },
            .capture = [] {},
        };
        capture_interface = choose_capture_interface(config.capture_interface, interfaces);
        return;
    }

    passes = CollectorPasses{
        .traffic = [this] { traffic.start(); },
        .connections = [this] { connections.start(); },
        .health = [this](std::optional<std::string> gateway,
                         std::optional<std::string> dns) { health.start(std::move(gateway), std::move(dns)); },
        .traceroute = [this](std::string target) { traceroute.start(target); },
        .process_cpu = [this] { process_bandwidth.refresh_cpu(); },
        .interfaces = [this] { interface_reads.start(); },
        .network = [this] { network_reads.start(); },
        .take_interfaces = [this] { return interface_reads.take(); },
        .take_network = [this] { return network_reads.take(); },
        .capture = [this] { packets.start_capture(capture_interface, bpf_filter); },
    };
    start_interface_reads();
    // The capture interface is chosen from the first interface reading, which is in within a few
    // milliseconds even with hundreds of interfaces. A hung `ip` must not hold the first frame:
    // past this wait the App goes on without the readings, and the capture starts when the
    // interfaces land at a later tick.
    const auto give_up = std::chrono::steady_clock::now() + FIRST_READING_WAIT;
    interface_reads.wait(FIRST_READING_WAIT);
    network_reads.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(give_up - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    capture_interface = choose_capture_interface(config.capture_interface, interfaces);
    capture_waiting = config.capture_interface.empty();
    // Capture runs from the first moment, whichever tab is shown.
    if (!capture_waiting) passes.capture();
    update_interfaces();
}

void App::set_status(std::string message) {
    status_message = std::move(message);
    status_ticks = 0;
}

void App::set_settings_message(std::string message) {
    settings_message = std::move(message);
    settings_ticks = 0;
}

std::optional<std::string> first_dns_server(const collectors::network_info::NetworkInfo& network) {
    if (network.dns_servers.empty()) return std::nullopt;
    return network.dns_servers.front();
}

void App::start_interface_reads() {
    passes.interfaces();
    passes.network();
}

void App::start_first_passes() {
    passes.traffic();
    passes.connections();
    connections.with_connections([&](const auto& list) { connection_tracker.update(list); });
    passes.health(network.gateway, first_dns_server(network));
    passes.traceroute("1.1.1.1");
}

void App::stop_capture() { packets.stop_capture(); }

}  // namespace lumacord
