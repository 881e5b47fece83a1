// The insights engine and its worker: a one-slot mailbox holding the newest snapshot, at most one
// chat request in flight and none sooner than the gap after the last one ended, and the newest
// replies kept for the Insights tab.
#include "collectors/insights.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "fatal.hpp"
#include "format.hpp"
#include "http.hpp"

namespace lumacord::collectors::insights {

struct EngineShared {
    // The mailbox: one slot, because the worker would drop all but the newest snapshot anyway.
    std::mutex mailbox_lock;
    std::condition_variable mailbox_wake;
    std::optional<InsightSnapshot> newest;
    bool closed = false;

    // Lock order when storing a reply: `insights_lock`, then `status_lock`.
    mutable std::mutex insights_lock;
    std::deque<Insight> insights;
    mutable std::mutex status_lock;
    AiStatus status;

    std::atomic<std::uint64_t> handled{0};
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_REPLY_BYTES = std::size_t{1} << 20;

void set_status(EngineShared& shared, AiStatus status) {
    std::lock_guard lock(shared.status_lock);
    shared.status = std::move(status);
}

// What the worker's copies of the settings hold.
struct WorkerSettings {
    std::string model;
    std::string address;
    EngineTiming timing;
};

// The failure's message; libcurl words a refused connection "Couldn't connect to server", so the
// system's own words are added from the socket's errno.
std::string failure_message(const http::Reply& reply) {
    if (reply.connection_refused()) return reply.error + " (Connection refused)";
    if (reply.failed()) return reply.error;
    return "HTTP status " + std::to_string(reply.status);
}

void ask_model(EngineShared& shared, const WorkerSettings& settings, const InsightSnapshot& snapshot) {
    set_status(shared, AiStatus{AiStatus::Kind::Analyzing, {}});
    http::Request request{.method = http::Method::Post, .url = settings.address};
    request.headers = {{"Content-Type", "application/json"}};
    request.body = request_body(settings.model, snapshot);
    http::Options options;
    options.total_timeout = settings.timing.timeout;
    options.connect_timeout = settings.timing.timeout;
    options.max_reply_bytes = MAX_REPLY_BYTES;
    const http::Reply reply = http::perform(request, options);

    Result<std::string> content = reply.success() ? reply_content(reply.body) : fail(failure_message(reply));
    if (!content) {
        const std::string& message = content.error();
        if (message.find("Connection refused") != std::string::npos ||
            message.find("connection refused") != std::string::npos) {
            set_status(shared, AiStatus{AiStatus::Kind::Unavailable, {}});
        } else {
            set_status(shared, AiStatus{AiStatus::Kind::Error, message});
        }
        return;
    }
    Insight insight{local_clock(), clean_reply(*content)};
    std::lock_guard lock(shared.insights_lock);
    if (shared.insights.size() >= MAX_INSIGHTS) shared.insights.pop_front();
    shared.insights.push_back(std::move(insight));
    set_status(shared, AiStatus{AiStatus::Kind::Ready, {}});
}

void insights_worker(const std::shared_ptr<EngineShared>& shared, const WorkerSettings& settings) {
    // None until the first exchange: the first snapshot with packets goes out at once.
    std::optional<Clock::time_point> last_request;
    for (;;) {
        std::optional<InsightSnapshot> snapshot;
        {
            std::unique_lock lock(shared->mailbox_lock);
            shared->mailbox_wake.wait(lock, [&] { return shared->newest || shared->closed; });
            if (!shared->newest) return;
            snapshot = std::move(shared->newest);
            shared->newest.reset();
        }
        const bool too_soon = last_request && settings.timing.clock() - *last_request < settings.timing.gap;
        if (!too_soon && snapshot->total_packets > 0) {
            ask_model(*shared, settings, *snapshot);
            last_request = settings.timing.clock();
        }
        shared->handled.fetch_add(1);
    }
}

}  // namespace

InsightsEngine::InsightsEngine(std::string model, std::string endpoint, EngineTiming timing)
    : model_(std::move(model)), endpoint_(std::move(endpoint)), shared_(std::make_shared<EngineShared>()) {
    WorkerSettings settings{model_, chat_address(endpoint_, timing.local_server), std::move(timing)};
    spawn_detached([shared = shared_, settings = std::move(settings)] { insights_worker(shared, settings); });
}

InsightsEngine::~InsightsEngine() {
    {
        std::lock_guard lock(shared_->mailbox_lock);
        shared_->closed = true;
    }
    shared_->mailbox_wake.notify_one();
}

void InsightsEngine::submit(InsightSnapshot snapshot) const {
    {
        std::lock_guard lock(shared_->mailbox_lock);
        if (shared_->closed) return;
        shared_->newest = std::move(snapshot);
    }
    shared_->mailbox_wake.notify_one();
}

AiStatus InsightsEngine::status() const {
    std::lock_guard lock(shared_->status_lock);
    return shared_->status;
}

std::vector<Insight> InsightsEngine::insights() const {
    std::lock_guard lock(shared_->insights_lock);
    return {shared_->insights.begin(), shared_->insights.end()};
}

std::uint64_t InsightsEngine::snapshots_handled() const { return shared_->handled.load(); }

}  // namespace lumacord::collectors::insights
