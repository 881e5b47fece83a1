// The AI insights engine: a worker that asks a local language-model server (the Ollama chat API)
// for a short analysis of the traffic, fed a bounded snapshot of the packet store, the connection
// list and the health probe on every tick.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/connections.hpp"
#include "collectors/health.hpp"
#include "collectors/packets.hpp"
#include "result.hpp"

namespace lumacord::collectors::insights {

// ---- The snapshot ----

struct InsightSnapshot {
    std::optional<double> gateway_rtt_ms;
    std::optional<double> dns_rtt_ms;
    std::vector<std::pair<std::string, std::uint64_t>> top_destinations;  // most packets first, at most 10
    std::vector<std::string> dns_queries;                                 // first seen first, at most 20
    std::vector<std::pair<std::string, std::string>> resolved_addresses;  // (address, name), at most 51
    std::vector<std::string> errors;                                      // oldest first, at most 10
    std::vector<std::string> warnings;                                    // oldest first, at most 10
    std::string rx_rate_text;
    std::string tx_rate_text;
    std::map<std::string, std::uint64_t> protocol_counts;
    std::uint64_t total_packets = 0;  // the whole store, not only the examined records
    std::size_t established = 0;
    std::size_t other_connections = 0;
    double gateway_loss_pct = 100.0;
    double dns_loss_pct = 100.0;
};

// Only the newest records are examined: the request stays the same size whatever the store holds.
inline constexpr std::size_t EXAMINED_PACKETS = 500;

// Counts, sorts and copies; no lock, no I/O. `packets` oldest first.
InsightSnapshot build_insight_snapshot(std::span<const std::shared_ptr<const packets::PacketRecord>> packets,
                                       const std::vector<connections::Connection>& connections,
                                       const health::HealthStatus& health, std::string rx_rate_text,
                                       std::string tx_rate_text);

// ---- The request and the reply ----

// The system prompt: 15 lines, 935 bytes.
extern const std::string_view SYSTEM_PROMPT;

inline constexpr std::string_view LOCAL_SERVER = "http://127.0.0.1:11434";

// The lines the model is shown, joined by "\n".
std::string user_text(const InsightSnapshot& snapshot);
// "{endpoint}/api/chat", the endpoint being `local_server` when it is empty or exactly "local".
std::string chat_address(std::string_view endpoint, std::string_view local_server = LOCAL_SERVER);
// The compact JSON body of one chat request, keys in byte order; bytes that are not UTF-8 become
// U+FFFD.
std::string request_body(std::string_view model, const InsightSnapshot& snapshot);
// The text at message.content of a chat reply, "No response from model" when that is not a
// string; an error when the body is not JSON (the error never quotes the body).
Result<std::string> reply_content(std::string_view body);
// The model's Markdown as plain lines, blank runs shrunk to one, every line free of control
// characters.
std::string clean_reply(std::string_view reply);
// The text without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);

// ---- The engine ----

struct Insight {
    std::string timestamp;  // local "%H:%M:%S" of arrival
    std::string text;

    bool operator==(const Insight&) const = default;
};

struct AiStatus {
    enum class Kind : std::uint8_t { Idle, Analyzing, Ready, Error, Unavailable };
    Kind kind = Kind::Idle;
    std::string error;  // the failure's message, for Error only

    bool operator==(const AiStatus&) const = default;
};

inline constexpr std::size_t MAX_INSIGHTS = 20;

// What the worker is tuned by; the defaults are the production values, tests shorten them.
struct EngineTiming {
    // The least time from the end of one exchange to the start of the next.
    std::chrono::milliseconds gap{15'000};
    // The whole exchange, connecting included.
    std::chrono::milliseconds timeout{30'000};
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    std::string local_server{LOCAL_SERVER};
};

struct EngineShared;

class InsightsEngine {
public:
    // Starts the worker, which is never joined: dropping the engine closes its mailbox and the
    // worker ends at its next wait, after any request in flight.
    InsightsEngine(std::string model, std::string endpoint, EngineTiming timing = {});
    ~InsightsEngine();
    InsightsEngine(const InsightsEngine&) = delete;
    InsightsEngine& operator=(const InsightsEngine&) = delete;

    // Hands the worker a snapshot; it replaces one the worker has not taken yet, since only the
    // newest is ever used.
    void submit(InsightSnapshot snapshot) const;
    AiStatus status() const;
    // The stored replies, oldest first.
    std::vector<Insight> insights() const;
    // Snapshots the worker has finished with, sent or dropped.
    std::uint64_t snapshots_handled() const;

    const std::string& model() const { return model_; }
    const std::string& endpoint() const { return endpoint_; }

private:
    std::string model_;
    std::string endpoint_;
    std::shared_ptr<EngineShared> shared_;
};

}  // namespace lumacord::collectors::insights
