// The machinery the GeoIP and whois resolvers share: a cache of address -> optional answer that
// screens read without waiting, and one worker thread that takes queued addresses in order and
// fetches them no closer together than a fixed spacing, so an outside service is never flooded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "collectors/command.hpp"
#include "fatal.hpp"
#include "format.hpp"
#include "keyed_hash.hpp"

namespace lumacord::collectors {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::steady_clock::duration)>;

inline void sleep_steady(std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }

// A text from a reply or a database as the resolvers keep it: valid UTF-8, at most 256 characters,
// so a few thousand cached answers of hostile megabyte-long names stay small.
inline std::string answer_text(std::string_view text) {
    constexpr std::size_t max_chars = 256;
    return truncate_with_ellipsis(command::decode_utf8_lossy(text.substr(0, max_chars * 4)), max_chars);
}

template <class Info>
class PacedLookup {
public:
    using Fetch = std::function<std::optional<Info>(const std::string& address)>;

    struct Settings {
        Fetch fetch;
        std::chrono::steady_clock::duration spacing;
        std::size_t max_entries;
        std::size_t evicted_per_trim;
        SteadyClock now = std::chrono::steady_clock::now;
        Sleeper sleep = sleep_steady;
    };

    // What the cache says of an address: no entry, an entry without answer (queued or failed), or
    // an answer.
    struct Entry {
        bool present = false;
        std::optional<Info> info;
    };

    explicit PacedLookup(Settings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {
        sender_ = std::make_shared<Sender>(shared_);
    }

    Entry find(const std::string& key) const {
        std::lock_guard guard(shared_->lock);
        auto it = shared_->cache.find(key);
        if (it == shared_->cache.end()) return {};
        return {true, it->second};
    }

    // The entry as `find` gives it; when there is none, an entry without answer is made and, when
    // `send` holds, the address is queued for the worker; `trim` applies the size bound after the
    // store. All under one lock, so two callers never queue one address twice.
    Entry find_or_queue(const std::string& key, bool send, bool trim) const {
        Shared& s = *shared_;
        std::lock_guard guard(s.lock);
        auto it = s.cache.find(key);
        if (it != s.cache.end()) return {true, it->second};
        s.cache.emplace(key, std::nullopt);
        if (send) s.send(key, shared_);
        if (trim) s.trim();
        return {true, std::nullopt};
    }

    // Stores an outcome; `trim` applies the size bound afterwards.
    void store(const std::string& key, std::optional<Info> info, bool trim) const {
        std::lock_guard guard(shared_->lock);
        shared_->cache.insert_or_assign(key, std::move(info));
        if (trim) shared_->trim();
    }

    std::size_t size() const {
        std::lock_guard guard(shared_->lock);
        return shared_->cache.size();
    }

private:
    struct Shared {
        explicit Shared(Settings s) : settings(std::move(s)) {}
        Settings settings;
        std::mutex lock;
        std::condition_variable wake;
        // Iteration order is the map's own: the trim removes whatever comes first, old or new.
        std::unordered_map<std::string, std::optional<Info>, keyed_hash::KeyedHash> cache;
        std::deque<std::string> queue;
        bool closed = false;
        // The worker starts with the first queued address: a resolver nobody asks (a test App)
        // costs no thread.
        bool worker_started = false;

        void trim() {
            if (cache.size() <= settings.max_entries) return;
            auto it = cache.begin();
            for (std::size_t i = 0; i < settings.evicted_per_trim && it != cache.end(); ++i) it = cache.erase(it);
        }

        // Called with the lock held. A closed queue drops the address; its entry stays unanswered.
        void send(const std::string& key, const std::shared_ptr<Shared>& self) {
            if (closed) return;
            queue.push_back(key);
            if (!worker_started) {
                worker_started = true;
                spawn_detached([self] { run(self); });
            }
            wake.notify_one();
        }

        static void run(const std::shared_ptr<Shared>& s) {
            const Settings& settings = s->settings;
            // The first request goes out at once.
            auto last = settings.now() - settings.spacing;
            for (;;) {
                std::string address;
                {
                    std::unique_lock guard(s->lock);
                    s->wake.wait(guard, [&] { return s->closed || !s->queue.empty(); });
                    if (s->closed) return;
                    address = std::move(s->queue.front());
                    s->queue.pop_front();
                }
                // Counted from the start of one request to the start of the next: a slow request
                // is followed at once.
                const auto since = settings.now() - last;
                if (since < settings.spacing) settings.sleep(settings.spacing - since);
                last = settings.now();
                {
                    std::lock_guard guard(s->lock);
                    if (s->closed) return;
                }
                std::optional<Info> info = settings.fetch(address);
                std::lock_guard guard(s->lock);
                s->cache.insert_or_assign(std::move(address), std::move(info));
                s->trim();
            }
        }
    };

    // Held by every copy of the handle, never by the worker: when the last copy goes, the queue
    // closes and the worker ends (after the request in flight, if any).
    struct Sender {
        explicit Sender(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() {
            {
                std::lock_guard guard(shared->lock);
                shared->closed = true;
            }
            shared->wake.notify_all();
        }
        std::shared_ptr<Shared> shared;
    };

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Sender> sender_;
};

}  // namespace lumacord::collectors
