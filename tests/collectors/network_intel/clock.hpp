// Instants for driving the engine through its windows without sleeping.
#pragma once

#include <chrono>

#include "collectors/network_intel.hpp"

namespace intel_test {

using namespace std::chrono_literals;
using lumacord::collectors::network_intel::Duration;
using lumacord::collectors::network_intel::Instant;

// An arbitrary start far from the clock's zero.
inline const Instant t0 = Instant{} + std::chrono::hours(1000);

inline Duration secs(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// The engine's clock, moved by the test.
struct FakeClock {
    Instant now = t0;
    lumacord::collectors::network_intel::NetworkIntel::Clock fn() {
        return [this] { return now; };
    }
    void advance(Duration d) { now += d; }
};

}  // namespace intel_test
