// The stream index against a sender who picks its ports: keys that all share one run of cells
// under a fixed hash cost no more than random ones.
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/packets/streams.hpp"

using namespace lumacord::collectors::packets;

namespace {

using PortPair = std::pair<std::uint16_t, std::uint16_t>;

// The fixed mix the index used before it was keyed, for a UDP key between the first two addresses
// a fresh table numbers (0 and 1): what a sender could compute offline.
std::uint64_t unkeyed_hash(std::uint16_t a_port, std::uint16_t b_port) {
    std::uint64_t h = 1;
    h ^= ((std::uint64_t{a_port} << 17) | (std::uint64_t{b_port} << 1) | 1u) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Port pairs whose unkeyed hash lands in the first 64 cells of any table up to 2^18 cells: one
// run of cells, whatever size the index has grown to.
std::vector<PortPair> crafted_pairs(std::size_t count) {
    std::vector<PortPair> out;
    for (std::uint32_t a = 1024; a <= 65535 && out.size() < count; ++a)
        for (std::uint32_t b = 1024; b <= 65535 && out.size() < count; ++b)
            if ((unkeyed_hash(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)) & 0x3FFFF) < 64)
                out.emplace_back(a, b);
    return out;
}

std::vector<PortPair> random_pairs(std::size_t count) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<std::uint32_t> port(1024, 65535);
    std::set<PortPair> seen;
    std::vector<PortPair> out;
    while (out.size() < count) {
        PortPair p{static_cast<std::uint16_t>(port(gen)), static_cast<std::uint16_t>(port(gen))};
        if (seen.insert(p).second) out.push_back(p);
    }
    return out;
}

// Each pair as a new conversation from 10.0.0.2 to 10.0.0.1, then one more packet on each: the
// probes of every insertion and lookup.
std::uint64_t probes_for(const std::vector<PortPair>& pairs) {
    StreamTracker t;
    std::uint64_t number = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& [a_port, b_port] : pairs)
            t.track("10.0.0.2", b_port, "10.0.0.1", a_port, true, {}, ++number, "12:00:00.000", std::nullopt, 0);
    EXPECT_EQ(t.size(), pairs.size());
    return t.index_probes();
}

}  // namespace

TEST(StreamIndex, KeysCraftedAgainstAFixedHashCostNoMoreThanRandomOnes) {
    const auto crafted = crafted_pairs(3000);
    ASSERT_EQ(crafted.size(), 3000u);
    const std::uint64_t crafted_probes = probes_for(crafted);
    const std::uint64_t random_probes = probes_for(random_pairs(crafted.size()));
    // Under the fixed hash the crafted keys made one run: about 3000²/2 probes to insert them.
    EXPECT_LT(crafted_probes, 2 * random_probes) << "random " << random_probes;
}

TEST(StreamIndex, EachTrackerAndEachClearPutsTheSameKeysElsewhere) {
    const auto pairs = random_pairs(64);
    const auto cells = [&](StreamTracker& t) {
        std::vector<std::size_t> out;
        for (const auto& [a_port, b_port] : pairs) {
            const auto id = t.track("10.0.0.2", b_port, "10.0.0.1", a_port, true, {}, 1, "", std::nullopt, 0).id;
            out.push_back(t.index_cell(id).value());
        }
        return out;
    };
    StreamTracker first, second;
    const auto in_first = cells(first);
    const auto in_second = cells(second);
    second.clear();
    const auto after_clear = cells(second);
    std::size_t same = 0, same_after_clear = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        same += in_first[i] == in_second[i];
        same_after_clear += in_second[i] == after_clear[i];
    }
    // 64 keys in 256 cells: a key lands in the same cell by chance about once in 256.
    EXPECT_LT(same, 8u);
    EXPECT_LT(same_after_clear, 8u);
}
