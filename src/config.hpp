// The persistent settings: the record, where its file lives, how it is read (never failing) and
// how it is written (whole, through a temporary file and a rename beside the file a link leads to).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace lumacord {

struct AlertConfig {
    std::uint64_t bandwidth_threshold = 100000000;  // bytes per second; 0 disables the check
    std::uint64_t port_scan_threshold = 20;
    std::uint64_t port_scan_window_secs = 30;

    bool operator==(const AlertConfig&) const = default;
};

struct ConfigLoad;

// Field order is the key order of the written file, except that `alerts`, being a table, goes last.
struct LumacordConfig {
    std::string default_tab = "dashboard";
    std::uint64_t refresh_rate_ms = 1000;
    std::string capture_interface;
    bool show_geo = true;
    std::string timeline_window = "5m";
    bool packet_follow = true;
    std::string bpf_filter;
    std::string geoip_db;
    std::string geoip_asn_db;
    AlertConfig alerts;
    bool insights_enabled = false;
    std::string insights_model = "llama3.2";
    std::string insights_endpoint = "local";
    std::string theme = "dark";

    bool operator==(const LumacordConfig&) const = default;

    // The record for this run: the file at config_path(), normalised; the defaults whenever the
    // file is missing, unreadable, not UTF-8, not TOML or holds one value of a wrong type.
    static LumacordConfig load();
    // The same, with the reason when a file is there but was not read: no permission, a link
    // loop, not a regular file (a FIFO would block the start-up), or larger than 1 MiB.
    static ConfigLoad load_checked();
    // Keeps the tick interval within 100..=5000 ms and refills names that must not be empty.
    void normalize();
    // Writes the whole record to config_path(), creating the directories on the way. A file the
    // user may not write (by its mode, also for root) is refused with an error naming it.
    Result<void> save() const;

    // The pieces of load() and save(), for a path of the caller's choosing.
    static LumacordConfig load_from(const std::filesystem::path& path);
    static ConfigLoad load_checked_from(const std::filesystem::path& path);
    Result<void> save_to(const std::filesystem::path& path) const;
};

struct ConfigLoad {
    LumacordConfig config;
    std::optional<std::string> problem;  // a status text for the user
};

// Maps a TOML document onto the record (not normalised); none when it does not parse or any
// known key holds a value of the wrong type.
std::optional<LumacordConfig> parse_config(std::string_view text);
// The file's text: thirteen plain keys, an empty line, then the [alerts] table. Fails when a value
// cannot be held by TOML (an integer above the signed 64-bit range, text that is not UTF-8).
Result<std::string> serialize_config(const LumacordConfig& config);

// $XDG_CONFIG_HOME when absolute, else ~/.config (HOME when set and not empty, else the user
// database), joined with "lumacord/config.toml"; none when there is no home to be found.
std::optional<std::filesystem::path> config_path();

// Tab index 0-8 for a start-tab name, matched after full Unicode lower-casing; unknown names
// give 0 (Dashboard).
std::uint8_t tab_index_from_name(std::string_view name);

}  // namespace lumacord
