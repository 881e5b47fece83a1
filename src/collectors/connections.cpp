#include "collectors/connections.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unordered_map>

#include "collectors/command.hpp"
#include "collectors/packets.hpp"
#include "fatal.hpp"

namespace lumacord::collectors::connections {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The first `count` words of the line and the rest of it after them (blanks around it removed).
// Fewer words than asked give a shorter list.
struct LeadingFields {
    std::vector<std::string_view> words;
    std::string_view rest;
};

LeadingFields leading_fields(std::string_view line, std::size_t count) {
    LeadingFields out;
    std::size_t i = 0;
    while (out.words.size() < count) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i == line.size()) break;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        out.words.push_back(line.substr(start, i - start));
    }
    out.rest = command::trim_ascii(line.substr(i));
    return out;
}

}  // namespace

namespace {

// The fields after a process name's closing quote, `,pid=N,fd=M)` (pid or fd may be missing),
// when they close the entry: followed by `,(` and the next process, or by `)` ending the column.
// The pid is none when it does not fit.
std::optional<std::optional<std::uint32_t>> entry_fields(std::string_view text) {
    std::optional<std::uint32_t> pid;
    std::size_t i = 0;
    while (i < text.size() && text[i] == ',') {
        const std::size_t eq = text.find('=', i + 1);
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = text.substr(i + 1, eq - i - 1);
        if (key != "pid" && key != "fd") return std::nullopt;
        std::size_t end = eq + 1;
        while (end < text.size() && (text[end] == '+' || (text[end] >= '0' && text[end] <= '9'))) ++end;
        if (end == eq + 1) return std::nullopt;
        if (key == "pid") {
            const auto value = command::parse_unsigned_decimal(text.substr(eq + 1, end - eq - 1), UINT32_MAX);
            pid = value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
        }
        i = end;
    }
    const std::string_view after = text.substr(i);
    if (after.starts_with("),(") || after == "))") return pid;
    return std::nullopt;
}

// The netids of `ss -tunap`: a line starting with one of them starts a record.
bool starts_record(std::string_view line) {
    const auto first = leading_fields(line, 1);
    if (first.words.empty()) return false;
    const std::string_view netid = first.words[0];
    return netid == "tcp" || netid == "udp" || netid == "raw" || netid == "mptcp" || netid == "sctp";
}

// A kernel process name holds at most 15 bytes, so at most that many newlines.
constexpr std::size_t MAX_CONTINUATION_LINES = 15;

}  // namespace

ProcessColumn parse_process_column(std::string_view column) {
    ProcessColumn out;
    const auto open = column.find('"');
    if (open == std::string_view::npos) return out;
    const std::string_view rest = column.substr(open + 1);
    // ss prints names unescaped, so a name may hold quotes, commas, parentheses and "pid=": the
    // first entry ends at the first quote whose following fields close the entry.
    for (auto q = rest.find('"'); q != std::string_view::npos; q = rest.find('"', q + 1)) {
        if (auto pid = entry_fields(rest.substr(q + 1))) {
            out.process_name = std::string(rest.substr(0, q));
            out.pid = *pid;
            return out;
        }
    }
    // No entry closes: the column was cut. The name is kept, a pid read from it could be forged.
    out.process_name = std::string(rest.substr(0, rest.find('"')));
    return out;
}

std::vector<Connection> parse_ss_text(std::string_view text) {
    std::vector<Connection> list;
    auto lines = command::split_lines(text);
    for (std::size_t n = 1; n < lines.size(); ++n) {
        // The process column is everything after the peer address: a process name may hold
        // blanks ("Web Content"), so it cannot be taken as one blank-separated word.
        auto fields = leading_fields(lines[n], 6);
        if (fields.words.size() < 6) continue;
        Connection c;
        c.protocol = ascii_upper(fields.words[0]);
        c.state = fields.words[1] == "ESTAB" ? "ESTABLISHED" : std::string(fields.words[1]);
        c.local_addr = std::string(fields.words[4]);
        c.remote_addr = std::string(fields.words[5]);
        if (!fields.rest.empty()) {
            // A newline in a process name splits the record: the lines up to the column's end
            // are joined back.
            std::string column(fields.rest);
            for (std::size_t joined = 0; column.starts_with("users:(") && !column.ends_with("))") &&
                                         joined < MAX_CONTINUATION_LINES && n + 1 < lines.size() &&
                                         !starts_record(lines[n + 1]);
                 ++joined) {
                column += '\n';
                column += command::trim_ascii(lines[++n]);
            }
            auto process = parse_process_column(column);
            c.pid = process.pid;
            c.process_name = std::move(process.process_name);
        }
        list.push_back(std::move(c));
    }
    return list;
}

void confirm_process_names(std::vector<Connection>& list, const std::string& proc_root) {
    std::unordered_map<std::uint32_t, std::optional<std::string>> names;
    for (Connection& c : list) {
        if (!c.pid) continue;
        auto [entry, created] = names.try_emplace(*c.pid);
        if (created) {
            entry->second = command::read_file(fmt::format("{}/{}/comm", proc_root, *c.pid), 64);
            if (entry->second && entry->second->ends_with('\n')) entry->second->pop_back();
        }
        // A process that ended since ss ran keeps what ss showed.
        if (entry->second && c.process_name != *entry->second) c.process_name = *entry->second;
    }
}

namespace {

// A socket address as ss prints it ("10.0.0.5:443", "[fd77::2]:53", "0.0.0.0%lab0:68", "*:5353"),
// without its zone; none for the peer of an unconnected socket ("0.0.0.0:*", "*:*").
std::optional<socket_address::Endpoint> ss_endpoint(std::string_view text) {
    if (text.starts_with("*:")) {
        // A wildcard host: any address, as [::].
        const auto port = command::parse_unsigned_decimal(text.substr(2), 65535);
        if (!port) return std::nullopt;
        return socket_address::Endpoint{{}, static_cast<std::uint16_t>(*port)};
    }
    const auto split = parse_socket_addr(text);
    if (!split) return std::nullopt;
    const auto address = socket_address::parse_address(split->first);
    if (!address) return std::nullopt;
    return socket_address::Endpoint{*address, split->second};
}

}  // namespace

void name_child_sockets(std::vector<Connection>& list, const std::vector<command::ChildSocket>& held) {
    if (held.empty()) return;
    for (Connection& c : list) {
        if (c.pid) continue;
        const auto local = ss_endpoint(c.local_addr);
        if (!local) continue;
        const auto peer = ss_endpoint(c.remote_addr);
        for (const command::ChildSocket& socket : held) {
            if (socket.protocol != c.protocol || socket.local != *local || socket.peer != peer) continue;
            c.pid = socket.pid;
            c.process_name = socket.process_name;
            break;
        }
    }
}

Result<std::optional<std::vector<Connection>>> parse_ss_output() {
    // ss reads which process holds each socket long before it lists them: a socket a command makes
    // meanwhile is listed without its process. So the commands' sockets are read before ss and at
    // the moment it ends; every read is remembered, and what ss may list of it is named. (Reads
    // every millisecond while ss ran named nothing more, measured beside these two with lookups
    // back to back, the capture running or not, and the start-up traceroute; each was a wake-up.)
    const auto listed_at = std::chrono::steady_clock::now();
    const auto read_commands = [] { (void)command::child_sockets(); };
    read_commands();
    auto ss = command::run({"ss", "-tunap"}, {.timeout = command::SS_TIMEOUT});
    if (!ss.ok()) return fail(ss.error());
    // A killed ss has printed part of the table at best: the pass keeps the list it has.
    if (ss->timed_out) return std::optional<std::vector<Connection>>();
    read_commands();
    auto list = parse_ss_text(ss->stdout_text);
    confirm_process_names(list, "/proc");
    name_child_sockets(list, command::remembered_sockets().listable(listed_at, std::chrono::steady_clock::now()));
    return std::optional(std::move(list));
}

nlohmann::ordered_json to_json(const Connection& c) {
    auto optional = [](const auto& value) -> nlohmann::ordered_json {
        if (value) return *value;
        return nullptr;
    };
    nlohmann::ordered_json j;
    j["protocol"] = c.protocol;
    j["local_addr"] = c.local_addr;
    j["remote_addr"] = c.remote_addr;
    j["state"] = c.state;
    j["pid"] = optional(c.pid);
    j["process_name"] = optional(c.process_name);
    j["kernel_rtt_us"] = optional(c.kernel_rtt_us);
    j["rx_rate"] = optional(c.rx_rate);
    j["tx_rate"] = optional(c.tx_rate);
    return j;
}

void refresh_connections(ConnectionsShared& shared) {
    auto list = parse_ss_output();
    if (!list.ok()) {
        // A missing ss is a failure on screen, never an empty list that looks like a quiet host.
        finish_refresh(shared, {}, std::chrono::steady_clock::now(), list.error());
        return;
    }
    if (!*list) {
        shared.refreshing.store(false);
        return;
    }
    finish_refresh(shared, std::move(**list), std::chrono::steady_clock::now());
}

void finish_refresh(ConnectionsShared& shared, std::vector<Connection> list, std::chrono::steady_clock::time_point now,
                    std::optional<std::string> error) {
    const SocketKeys sockets = socket_stream_keys(list);
    StreamCounters counters;
    {
        // Held only for the lookups: the capture thread adds packets under the same lock.
        std::lock_guard lock(shared.streams->lock);
        counters = stream_byte_counters(shared.streams->tracker, sockets);
    }
    {
        std::lock_guard lock(shared.rates_mutex);
        shared.rates.update(counters, now);
        fill_connection_rates(list, sockets, shared.rates);
    }
    {
        std::lock_guard lock(shared.mutex);
        shared.connections = std::move(list);
        shared.error = std::move(error);
    }
    shared.refreshing.store(false);
}

ConnectionCollector::ConnectionCollector(std::shared_ptr<packets::StreamTable> streams)
    : shared_(std::make_shared<ConnectionsShared>(streams ? std::move(streams) : std::make_shared<packets::StreamTable>(),
                                                  std::chrono::steady_clock::now())) {}

void ConnectionCollector::start() {
    bool idle = false;
    if (!shared_->refreshing.compare_exchange_strong(idle, true)) return;
    spawn_detached([shared = shared_] { refresh_connections(*shared); });
}

std::vector<Connection> ConnectionCollector::connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->connections;
}

std::optional<std::string> ConnectionCollector::error() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->error;
}

}  // namespace lumacord::collectors::connections
