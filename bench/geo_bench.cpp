// GeoResolver::lookup over a 50,000-network city database built by tests/stubs/make_geo_db.pl:
// addresses not yet cached (a database read, a store and the trim) and one cached address (what
// every frame of the Packets tab asks for).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collectors/command.hpp"
#include "collectors/geo.hpp"

using namespace lumacord::collectors;

namespace {

constexpr int networks = 50'000;

const std::string& bench_database() {
    static const std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "lumacord-geo-bench-XXXXXX").string();
        if (!::mkdtemp(dir.data())) return std::string();
        const std::string script = std::string(LUMACORD_SOURCE_DIR) + "/tests/stubs/make_geo_db.pl";
        const auto run = command::run({"perl", script, dir, "bench", std::to_string(networks)});
        if (!run || !run->success()) return std::string();
        return dir + "/bench-city.mmdb";
    }();
    return path;
}

// One address in each network of the database, in the script's order.
std::vector<std::string> addresses() {
    std::vector<std::string> out;
    for (int i = 0; i < networks; ++i) {
        const int a = i / 256;
        out.push_back(fmt::format("{}.{}.{}.7", 20 + a / 256, a % 256, i % 256));
    }
    return out;
}

void BM_LookupDistinct(benchmark::State& state) {
    const geo::GeoResolver geo(bench_database(), "");
    if (!geo.has_databases()) {
        state.SkipWithError("the benchmark database could not be built");
        return;
    }
    const auto all = addresses();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(geo.lookup(all[i]));
        if (++i == all.size()) i = 0;
    }
}
BENCHMARK(BM_LookupDistinct);

void BM_LookupCached(benchmark::State& state) {
    const geo::GeoResolver geo(bench_database(), "");
    if (!geo.has_databases()) {
        state.SkipWithError("the benchmark database could not be built");
        return;
    }
    const std::string address = "20.1.2.7";
    if (!geo.lookup(address)) state.SkipWithError("no record for the cached address");
    for (auto _ : state) benchmark::DoNotOptimize(geo.lookup(address));
}
BENCHMARK(BM_LookupCached);

}  // namespace

BENCHMARK_MAIN();
