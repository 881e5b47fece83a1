#include "collectors/connections.hpp"

#include <nlohmann/json.hpp>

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

ProcessColumn parse_process_column(std::string_view column) {
    ProcessColumn out;
    std::size_t pid_search_from = 0;
    if (auto open = column.find('"'); open != std::string_view::npos) {
        auto close = column.find('"', open + 1);
        if (close == std::string_view::npos) {
            out.process_name = std::string(column.substr(open + 1));
        } else {
            out.process_name = std::string(column.substr(open + 1, close - open - 1));
            // The pid belongs to the name just read; a name may itself contain "pid=".
            pid_search_from = close + 1;
        }
    }
    constexpr std::string_view key = "pid=";
    auto at = column.find(key, pid_search_from);
    if (at != std::string_view::npos) {
        std::string_view tail = column.substr(at + key.size());
        tail = tail.substr(0, std::min(tail.find(','), tail.find(key)));
        if (auto pid = command::parse_unsigned_decimal(tail, UINT32_MAX)) out.pid = static_cast<std::uint32_t>(*pid);
    }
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
            auto process = parse_process_column(fields.rest);
            c.pid = process.pid;
            c.process_name = std::move(process.process_name);
        }
        list.push_back(std::move(c));
    }
    return list;
}

std::vector<Connection> parse_ss_output() {
    auto ss = command::run({"ss", "-tunap"});
    if (!ss.ok()) return {};
    return parse_ss_text(ss->stdout_text);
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
    finish_refresh(shared, std::move(list), std::chrono::steady_clock::now());
}

void finish_refresh(ConnectionsShared& shared, std::vector<Connection> list, std::chrono::steady_clock::time_point now) {
    StreamCounters counters;
    {
        // Held only for the copy: the capture thread adds packets under the same lock.
        std::lock_guard lock(shared.streams->lock);
        counters = stream_byte_counters(shared.streams->tracker.streams());
    }
    {
        std::lock_guard lock(shared.rates_mutex);
        shared.rates.update(std::move(counters), now);
        fill_connection_rates(list, shared.rates);
    }
    {
        std::lock_guard lock(shared.mutex);
        shared.connections = std::move(list);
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

}  // namespace lumacord::collectors::connections
