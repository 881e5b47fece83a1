// A clock for the resolvers' workers that only the injected sleep and the fetch move, and a fetch
// that notes when each request started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collectors/paced_lookup.hpp"

namespace lumacord::testing {

using collectors::Sleeper;
using collectors::SteadyClock;

struct ScriptedTime : std::enable_shared_from_this<ScriptedTime> {
    std::mutex lock;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<double> started;  // seconds since the first request
    std::chrono::steady_clock::duration fetch_takes{};

    // The worker may outlive the resolver by a step: each function holds the clock alive.
    SteadyClock clock() {
        return [self = shared_from_this()] {
            std::lock_guard guard(self->lock);
            return self->now;
        };
    }
    Sleeper sleeper() {
        return [self = shared_from_this()](std::chrono::steady_clock::duration d) {
            std::lock_guard guard(self->lock);
            self->now += d;
        };
    }
    template <class Info>
    std::function<std::optional<Info>(const std::string&)> fetch() {
        return [self = shared_from_this()](const std::string&) -> std::optional<Info> {
            ScriptedTime& t = *self;
            std::lock_guard guard(t.lock);
            const auto origin = std::chrono::steady_clock::time_point(std::chrono::hours(1));
            t.started.push_back(std::chrono::duration<double>(t.now - origin).count());
            t.now += t.fetch_takes;
            return Info{};
        };
    }
    std::vector<double> starts() {
        std::lock_guard guard(lock);
        return started;
    }
};

}  // namespace lumacord::testing
