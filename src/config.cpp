// Reading and writing config.toml. toml++ parses the file; the file is written by hand in the
// record's order, with toml++ formatting each value so strings come out as escaped basic strings.
#include "config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "collectors/command.hpp"
#include "theme.hpp"
#include "user_file.hpp"

namespace lumacord {

namespace fs = std::filesystem;

namespace {

// A known key whose value has the wrong type: the whole file falls back to the defaults.
struct WrongType {};

void read_value(const toml::node& node, std::string& out) {
    const auto* s = node.as_string();
    if (!s) throw WrongType{};
    out = s->get();
}

void read_value(const toml::node& node, bool& out) {
    const auto* b = node.as_boolean();
    if (!b) throw WrongType{};
    out = b->get();
}

void read_value(const toml::node& node, std::uint64_t& out) {
    const auto* i = node.as_integer();
    if (!i || i->get() < 0) throw WrongType{};
    out = static_cast<std::uint64_t>(i->get());
}

template <class T>
void read_key(const toml::table& table, std::string_view key, T& out) {
    if (const toml::node* node = table.get(key)) read_value(*node, out);
}

void read_alerts(const toml::node& node, AlertConfig& alerts) {
    if (const auto* table = node.as_table()) {
        read_key(*table, "bandwidth_threshold", alerts.bandwidth_threshold);
        read_key(*table, "port_scan_threshold", alerts.port_scan_threshold);
        read_key(*table, "port_scan_window_secs", alerts.port_scan_window_secs);
        return;
    }
    // The record may also be given positionally; elements past the third are not looked at.
    if (const auto* array = node.as_array()) {
        std::array<std::uint64_t*, 3> fields = {&alerts.bandwidth_threshold, &alerts.port_scan_threshold,
                                                &alerts.port_scan_window_secs};
        for (std::size_t i = 0; i < fields.size() && i < array->size(); ++i) read_value(*array->get(i), *fields[i]);
        return;
    }
    throw WrongType{};
}

using collectors::command::is_utf8;

constexpr std::size_t MAX_CONFIG_BYTES = std::size_t{1} << 20;

std::string errno_text(int err) { return std::generic_category().message(err); }

const toml::format_flags VALUE_FLAGS = toml::format_flags::allow_unicode_strings;

template <class T>
std::string format_value(T value) {
    std::ostringstream out;
    out << toml::toml_formatter{toml::value<T>{std::move(value)}, VALUE_FLAGS};
    return out.str();
}

Result<std::string> format_text(std::string_view key, const std::string& value) {
    // toml++ would escape broken bytes one by one, so the file would read back as a different text.
    if (!is_utf8(value)) return fail(fmt::format("value of '{}' is not valid UTF-8", key));
    return format_value(value);
}

Result<std::string> format_unsigned(std::string_view key, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(fmt::format("value of '{}' ({}) is out of range for a TOML integer", key, value));
    return format_value(static_cast<std::int64_t>(value));
}

// The file a save replaces: `path` with every symbolic link on its last component followed, so a
// config.toml linked into a dotfiles repository stays a link and the repository's file changes.
Result<fs::path> resolve_links(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) return fail(ec.message());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return fail(errno_text(ELOOP));
}

bool in_group(gid_t gid) {
    if (gid == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the file's mode lets the user running the program write it, as the permission check
// would without privileges. Root passes every such check, so for root the owner's bit decides: a
// file its owner made read-only is theirs to change, not the program's.
bool mode_allows_write(const struct stat& st) {
    const uid_t uid = ::geteuid();
    if (uid == 0 || uid == st.st_uid) return (st.st_mode & S_IWUSR) != 0;
    if (in_group(st.st_gid)) return (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) != 0;
}

// The existing file at `path`, opened for writing once it has passed as a regular file that the
// user may write; none when there is no such file.
Result<std::optional<int>> open_writable_existing(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<int>();
        return fail(fmt::format("{}: {}", path.string(), errno_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
    if (!mode_allows_write(st)) return fail(fmt::format("{} is read-only, not replaced", path.string()));
    // Non-blocking and not following a link: what was checked above is what is opened, and a FIFO
    // swapped in meanwhile neither blocks nor passes the fstat below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("{} cannot be written ({}), not replaced", path.string(), errno_text(errno)));
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
        !mode_allows_write(now)) {
        ::close(fd);
        return fail(fmt::format("{} changed while it was saved, not replaced", path.string()));
    }
    return std::optional<int>(fd);
}

// Writes the whole text over the file open on `fd` and closes it: for a file whose directory the
// user may not write, where no temporary file can stand beside it.
Result<void> write_in_place(int fd, std::string_view text) {
    auto give_up = [fd](int err) -> Result<void> {
        ::close(fd);
        return fail(errno_text(err));
    };
    if (::ftruncate(fd, 0) != 0) return give_up(errno);
    if (const int err = write_all(fd, text.data(), text.size()); err != 0) return give_up(err);
    if (::fsync(fd) != 0) return give_up(errno);
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

// Writes the whole text to a new file beside the real file, then renames it over that file, so a
// reader sees the old file or the new one and never a partial write. The new file takes the old
// one's owner, group and mode: a save under sudo must not hand the user's file to root. A file the
// user may not write is never replaced; one in a directory the user may not write is written in
// place, through the descriptor that was checked.
Result<void> replace_file(const fs::path& link_path, std::string_view text) {
    const auto resolved = resolve_links(link_path);
    if (!resolved) return fail(resolved.error());
    const fs::path& path = *resolved;
    auto opened = open_writable_existing(path);
    if (!opened) return fail(opened.error());
    UniqueFd existing(opened->value_or(-1));
    struct stat old {};
    if (existing && ::fstat(existing.get(), &old) != 0) return fail(errno_text(errno));

    const fs::path dir = path.parent_path();
    std::random_device random;
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = dir / fmt::format(".{}.{:08x}.tmp", path.filename().string(), random());
        auto created = create_new_file(temp.string());
        if (created) {
            fd = *created;
        } else if ((errno == EACCES || errno == EPERM) && existing) {
            return write_in_place(existing.release(), text);
        } else if (errno != EEXIST || attempt >= 100) {
            return fail(errno_text(errno));
        }
    }
    auto give_up = [&](int err) -> Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return fail(errno_text(err));
    };
    if (existing) {
        struct stat now {};
        if (::fstat(fd, &now) != 0) return give_up(errno);
        if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
            return give_up(errno);
        // After the chown, which may clear set-id bits.
        if (::fchmod(fd, old.st_mode & 07777) != 0) return give_up(errno);
    }

    if (const int err = write_all(fd, text.data(), text.size()); err != 0) return give_up(err);
    if (::fsync(fd) != 0) return give_up(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return give_up(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
    return {};
}

}  // namespace

std::optional<LumacordConfig> parse_config(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    LumacordConfig config;
    try {
        read_key(root, "default_tab", config.default_tab);
        read_key(root, "refresh_rate_ms", config.refresh_rate_ms);
        read_key(root, "capture_interface", config.capture_interface);
        read_key(root, "show_geo", config.show_geo);
        read_key(root, "timeline_window", config.timeline_window);
        read_key(root, "packet_follow", config.packet_follow);
        read_key(root, "bpf_filter", config.bpf_filter);
        read_key(root, "geoip_db", config.geoip_db);
        read_key(root, "geoip_asn_db", config.geoip_asn_db);
        if (const toml::node* alerts = root.get("alerts")) read_alerts(*alerts, config.alerts);
        read_key(root, "insights_enabled", config.insights_enabled);
        read_key(root, "insights_model", config.insights_model);
        read_key(root, "insights_endpoint", config.insights_endpoint);
        read_key(root, "theme", config.theme);
    } catch (const WrongType&) {
        return std::nullopt;
    }
    return config;
}

Result<std::string> serialize_config(const LumacordConfig& c) {
    std::string out;
    std::string error;
    auto line = [&](std::string_view key, Result<std::string> value) {
        if (!value) {
            if (error.empty()) error = value.error();
            return;
        }
        out += fmt::format("{} = {}\n", key, *value);
    };
    auto text = [](std::string_view key, const std::string& v) { return format_text(key, v); };
    auto flag = [](bool v) -> Result<std::string> { return format_value(v); };

    line("default_tab", text("default_tab", c.default_tab));
    line("refresh_rate_ms", format_unsigned("refresh_rate_ms", c.refresh_rate_ms));
    line("capture_interface", text("capture_interface", c.capture_interface));
    line("show_geo", flag(c.show_geo));
    line("timeline_window", text("timeline_window", c.timeline_window));
    line("packet_follow", flag(c.packet_follow));
    line("bpf_filter", text("bpf_filter", c.bpf_filter));
    line("geoip_db", text("geoip_db", c.geoip_db));
    line("geoip_asn_db", text("geoip_asn_db", c.geoip_asn_db));
    line("insights_enabled", flag(c.insights_enabled));
    line("insights_model", text("insights_model", c.insights_model));
    line("insights_endpoint", text("insights_endpoint", c.insights_endpoint));
    line("theme", text("theme", c.theme));
    out += "\n[alerts]\n";
    line("bandwidth_threshold", format_unsigned("bandwidth_threshold", c.alerts.bandwidth_threshold));
    line("port_scan_threshold", format_unsigned("port_scan_threshold", c.alerts.port_scan_threshold));
    line("port_scan_window_secs", format_unsigned("port_scan_window_secs", c.alerts.port_scan_window_secs));
    if (!error.empty()) return fail(error);
    return out;
}

void LumacordConfig::normalize() {
    refresh_rate_ms = std::min<std::uint64_t>(std::max<std::uint64_t>(refresh_rate_ms, 100), 5000);
    if (theme.empty()) theme = "dark";
    if (default_tab.empty()) default_tab = "dashboard";
    if (timeline_window.empty()) timeline_window = "5m";
    if (insights_model.empty()) insights_model = "llama3.2";
    if (insights_endpoint.empty()) insights_endpoint = "local";
}

ConfigLoad LumacordConfig::load_checked_from(const fs::path& path) {
    ConfigLoad loaded;
    auto read = read_whole_file(path.string(), MAX_CONFIG_BYTES);
    if (const auto* text = std::get_if<std::string>(&read)) {
        if (is_utf8(*text))
            if (auto parsed = parse_config(*text)) loaded.config = std::move(*parsed);
    } else if (const auto& error = std::get<ReadError>(read); error.kind != ReadFailure::Missing) {
        // A missing file is the quiet normal case. A file that is there and cannot be read (no
        // permission, a link loop, not a regular file, too large) is somebody's mistake or a trap,
        // and the user should learn why their settings are not in use.
        const std::string reason = error.kind == ReadFailure::TooLarge ? "larger than 1 MiB" : error.text;
        // The reason first: the header shows only the start of a long status.
        loaded.problem = fmt::format("Config not read ({}): defaults in use, {}", reason, path.string());
    }
    loaded.config.normalize();
    return loaded;
}

LumacordConfig LumacordConfig::load_from(const fs::path& path) { return load_checked_from(path).config; }

ConfigLoad LumacordConfig::load_checked() {
    if (auto path = config_path()) return load_checked_from(*path);
    return ConfigLoad{};
}

LumacordConfig LumacordConfig::load() { return load_checked().config; }

Result<void> LumacordConfig::save_to(const fs::path& path) const {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(ec.message());
    }
    auto text = serialize_config(*this);
    if (!text) return fail(text.error());
    return replace_file(path, *text);
}

Result<void> LumacordConfig::save() const {
    auto path = config_path();
    if (!path) return fail("cannot determine config directory");
    return save_to(*path);
}

std::optional<fs::path> config_path() {
    fs::path dir;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        dir = xdg;
    } else {
        std::string home;
        if (const char* h = std::getenv("HOME"); h && *h) {
            home = h;
        } else {
            std::vector<char> buf(16384);
            passwd entry{};
            passwd* found = nullptr;
            if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
                home = found->pw_dir;
        }
        if (home.empty()) return std::nullopt;
        dir = fs::path(home) / ".config";
    }
    return dir / "lumacord" / "config.toml";
}

std::uint8_t tab_index_from_name(std::string_view name) {
    static constexpr std::array<std::string_view, 9> TABS = {"dashboard", "connections", "interfaces",
                                                             "packets",   "stats",       "topology",
                                                             "timeline",  "processes",   "insights"};
    const std::string lower = lowercase(name);
    for (std::size_t i = 0; i < TABS.size(); ++i)
        if (lower == TABS[i]) return static_cast<std::uint8_t>(i);
    return 0;
}

}  // namespace lumacord
