// The configuration file under libFuzzer, both ways. The input is read as the file's text: it
// either maps onto the record or gives the defaults, and a record read from it is saved and
// loaded back unchanged. The same bytes also build a record field by field (any text, any
// number), which is saved and loaded back the same unless a value is one TOML cannot hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "collectors/command.hpp"
#include "config.hpp"

using namespace lumacord;
using fuzz::require;

namespace {

const std::filesystem::path& config_file() {
    static const std::filesystem::path path = fuzz::scratch_directory() / "lumacord" / "config.toml";
    return path;
}

// Saves through the real file path and reads it back the way a start-up does.
void require_save_load(const LumacordConfig& config) {
    require(config.save_to(config_file()).ok(), "a record read from a file cannot be saved");
    require(LumacordConfig::load_from(config_file()) == config, "a saved record loads back different");
}

void check_text(std::string_view text) {
    auto parsed = parse_config(text);
    if (!parsed) return;
    // What was read can be written: TOML holds no integer above the signed range and no text
    // that is not UTF-8.
    const auto written = serialize_config(*parsed);
    require(written.ok(), "a record read from a file cannot be written");
    require(parse_config(*written) == parsed, "a record written and read back differs");
    parsed->normalize();
    require_save_load(*parsed);
}

LumacordConfig record_from(FuzzedDataProvider& in) {
    auto text = [&] { return in.ConsumeRandomLengthString(64); };
    LumacordConfig c;
    c.default_tab = text();
    c.refresh_rate_ms = in.ConsumeIntegral<std::uint64_t>();
    c.capture_interface = text();
    c.show_geo = in.ConsumeBool();
    c.timeline_window = text();
    c.packet_follow = in.ConsumeBool();
    c.bpf_filter = text();
    c.geoip_db = text();
    c.geoip_asn_db = text();
    c.alerts.bandwidth_threshold = in.ConsumeIntegral<std::uint64_t>();
    c.alerts.port_scan_threshold = in.ConsumeIntegral<std::uint64_t>();
    c.alerts.port_scan_window_secs = in.ConsumeIntegral<std::uint64_t>();
    c.insights_enabled = in.ConsumeBool();
    c.insights_model = text();
    c.insights_endpoint = text();
    c.theme = text();
    return c;
}

bool toml_can_hold(const LumacordConfig& c) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (std::uint64_t n : {c.refresh_rate_ms, c.alerts.bandwidth_threshold, c.alerts.port_scan_threshold,
                            c.alerts.port_scan_window_secs})
        if (n > max) return false;
    for (const std::string* s : {&c.default_tab, &c.capture_interface, &c.timeline_window, &c.bpf_filter,
                                 &c.geoip_db, &c.geoip_asn_db, &c.insights_model, &c.insights_endpoint, &c.theme})
        if (!collectors::command::is_utf8(*s)) return false;
    return true;
}

void check_record(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const LumacordConfig record = record_from(in);
    const auto written = serialize_config(record);
    require(written.ok() == toml_can_hold(record), "a record is refused or written against what TOML holds");
    if (!written.ok()) return;
    require(parse_config(*written) == record, "a record written and read back differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_text(std::string_view(reinterpret_cast<const char*>(data), size));
    check_record(data, size);
    return 0;
}
