// The host's TCP and UDP sockets with their owning processes, from `ss -tunap`, refreshed on a
// background pass and published as one whole list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "collectors/command.hpp"
#include "collectors/connection_rates.hpp"
#include "result.hpp"

namespace lumacord::collectors::packets {
struct StreamTable;
}

namespace lumacord::collectors::connections {

struct Connection {
    std::string protocol;     // "TCP" or "UDP"
    std::string local_addr;   // as ss prints it: 10.0.0.5:443, [::1]:631, *:*, 0.0.0.0%eth0:68
    std::string remote_addr;
    std::string state;        // "ESTABLISHED", else as printed ("TIME-WAIT"; compare with state_name_equal)
    std::optional<std::uint32_t> pid;
    std::optional<std::string> process_name;
    std::optional<double> kernel_rtt_us;  // ss is not asked for it, so never filled
    std::optional<double> rx_rate;        // bytes per second, while packet capture runs
    std::optional<double> tx_rate;

    bool operator==(const Connection&) const = default;
};

// The incident-bundle form: keys in declaration order, absent values as null.
nlohmann::ordered_json to_json(const Connection& connection);

struct ProcessColumn {
    std::optional<std::uint32_t> pid;
    std::optional<std::string> process_name;
};

// The first process of ss's process column (users:(("name",pid=N,fd=M),...)).
ProcessColumn parse_process_column(std::string_view column);

// The records of `ss -tunap` output, in line order; the header line is skipped.
std::vector<Connection> parse_ss_text(std::string_view text);

// ss reads process names itself and may show them cut (at the first ")") or forged by the name's
// own text; the kernel's name of each pid (`<proc_root>/<pid>/comm`) replaces a name that differs.
void confirm_process_names(std::vector<Connection>& list, const std::string& proc_root);

// ss reads which process holds each socket (every /proc/<pid>/fd) before it reads the socket
// table: a socket made in between is listed without a process, and so is one whose process let go
// of it, as when the process exits. A socket listed without a process that one of the program's
// own commands held (`held`, from command::remembered_sockets: the same protocol, local address
// and peer) gets that command's pid and name.
void name_child_sockets(std::vector<Connection>& list, const std::vector<command::ChildSocket>& held);

// Runs `ss -tunap`, parses it, confirms the names and names the program's own commands' sockets;
// fails when ss cannot be started, none when it was killed at its time-out.
Result<std::optional<std::vector<Connection>>> parse_ss_output();

// What the refresh pass shares with the handle. Each lock guards only the field after it, and the
// pass never holds two at once.
struct ConnectionsShared {
    ConnectionsShared(std::shared_ptr<packets::StreamTable> stream_table, std::chrono::steady_clock::time_point now)
        : streams(std::move(stream_table)), rates(now) {}

    std::mutex mutex;
    std::vector<Connection> connections;  // the latest completed pass, in ss line order
    std::optional<std::string> error;     // why that pass has no list: ss could not be started
    std::atomic<bool> refreshing{false};
    const std::shared_ptr<packets::StreamTable> streams;  // the capture's; read for the rates only
    std::mutex rates_mutex;
    FlowRateTracker rates;
};

// One refresh pass as the collector's thread runs it.
void refresh_connections(ConnectionsShared& shared);
// The pass after ss has been read: byte rates from the stream table as of `now`, then the list
// replaces the published one and the pass ends.
void finish_refresh(ConnectionsShared& shared, std::vector<Connection> list, std::chrono::steady_clock::time_point now,
                    std::optional<std::string> error = std::nullopt);

class ConnectionCollector {
public:
    // Given the packet capture's stream table, from which connections get their byte rates.
    // Without one (tests), a table of its own that nothing fills: no rates.
    explicit ConnectionCollector(std::shared_ptr<packets::StreamTable> streams = nullptr);

    // Starts one refresh pass on its own thread unless one is still running.
    void start();
    bool refreshing() const { return shared_->refreshing.load(); }

    std::vector<Connection> connections() const;
    // Why the list is empty when ss could not be started ("ss not found (install iproute2)").
    std::optional<std::string> error() const;
    // Runs `read` on the list with the lock held, for readers that must see one list across
    // several steps (the tick's history and per-process updates).
    template <class F>
    decltype(auto) with_connections(F&& read) const {
        std::lock_guard lock(shared_->mutex);
        return std::forward<F>(read)(static_cast<const std::vector<Connection>&>(shared_->connections));
    }
    // The state the refresh pass shares: tests publish a fixture list through it without ss.
    ConnectionsShared& shared() const { return *shared_; }

private:
    std::shared_ptr<ConnectionsShared> shared_;
};

}  // namespace lumacord::collectors::connections
