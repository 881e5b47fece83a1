// The GeoIP fixture databases, built once per test program by tests/stubs/make_geo_db.pl.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

#include "../scoped_env.hpp"
#include "collectors/command.hpp"

namespace lumacord::testing {

struct GeoFixtures {
    // 203.0.113.0/24 and 81.2.69.0/24 London, 198.51.100.0/24 and 80.67.169.0/24 country only,
    // 2001:db8::/32, 1.1.1.0/24 Lab City
    std::string city;
    std::string asn;  // 203.0.113.0/24 and 81.2.69.0/24 "Example Org", 1.1.1.0/24 "Lab Transit"
};

inline const GeoFixtures& geo_fixtures() {
    static TempDir dir;
    static GeoFixtures fixtures;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string script = std::string(LUMACORD_FIXTURES) + "/../stubs/make_geo_db.pl";
        const auto run = collectors::command::run({"perl", script, dir.path().string()});
        if (!run || !run->success()) throw std::runtime_error("cannot build the GeoIP fixtures: " + (run ? run->stderr_text : run.error()));
        fixtures = {(dir.path() / "city.mmdb").string(), (dir.path() / "asn.mmdb").string()};
    });
    return fixtures;
}

}  // namespace lumacord::testing
