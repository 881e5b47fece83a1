#include "collectors/packets/stream_storage.hpp"

#include <set>

#include <gtest/gtest.h>

using namespace lumacord::collectors::packets;

// Removals shift runs back across the table's end and past colliding homes: after any sequence of
// insertions and removals, every slot still in is found and no slot taken out is.
TEST(SlotIndex, FindsWhatIsInAfterRemovalsWithCollisionsAndWrap) {
    for (std::size_t homes : {1u, 3u, 61u, 1000u}) {
        SCOPED_TRACE(homes);
        // Every home lies at the table's top end, whatever its size, so that runs wrap.
        const auto hash_of = [homes](std::uint32_t slot) { return SIZE_MAX - slot % homes; };
        SlotIndex index;
        std::set<std::uint32_t> in;
        std::uint32_t seed = 12345;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
        for (int step = 0; step < 4000; ++step) {
            const std::uint32_t slot = next() % 300;
            if (in.contains(slot)) {
                index.erase(slot, hash_of(slot), hash_of);
                in.erase(slot);
            } else {
                index.insert(slot, hash_of(slot), hash_of);
                in.insert(slot);
            }
            if (step % 97 != 0) continue;
            for (std::uint32_t s = 0; s < 300; ++s) {
                const std::uint32_t found = index.find(hash_of(s), [s](std::uint32_t at) { return at == s; });
                ASSERT_EQ(found == s, in.contains(s)) << "slot " << s << " at step " << step;
            }
        }
        index.clear();
        EXPECT_EQ(index.find(hash_of(1), [](std::uint32_t) { return true; }), SlotIndex::none);
    }
}

TEST(AddressPool, ATextIsHeldOnceUntilItsLastUserLetsGo) {
    AddressPool pool;
    const auto a = pool.acquire("10.0.0.1");
    EXPECT_EQ(pool.acquire("10.0.0.1"), a);
    const auto b = pool.acquire("fd77:0:0:0:0:0:0:1");
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.text(b), "fd77:0:0:0:0:0:0:1");

    pool.release(a);
    EXPECT_EQ(pool.find("10.0.0.1"), a);  // one user left
    pool.release(a);
    EXPECT_FALSE(pool.find("10.0.0.1"));
    // Its number serves the next new text.
    EXPECT_EQ(pool.acquire("10.0.0.2"), a);
    EXPECT_EQ(pool.text(a), "10.0.0.2");
    EXPECT_EQ(pool.text(b), "fd77:0:0:0:0:0:0:1");
}
