#include "keyed_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace lumacord::keyed_hash {
namespace {

const HashKey paper_key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};  // bytes 00..0f

std::vector<unsigned char> counting_bytes(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i);
    return bytes;
}

// The rounds, constants and length byte are those of the published function: its test vectors
// hold for the 2-4 variant, which shares all of them with 1-3.
TEST(KeyedHash, SipHash24MatchesThePublishedVectors) {
    const struct {
        std::size_t length;
        std::uint64_t expected;
    } cases[] = {{0, 0x726fdb47dd0e0e31ull}, {15, 0xa129ca6149be45e5ull}};
    for (const auto& c : cases) {
        const auto message = counting_bytes(c.length);
        BasicSipHasher<2, 4> h(paper_key);
        h.write(message.data(), message.size());
        EXPECT_EQ(h.finish(), c.expected) << c.length;
    }
}

TEST(KeyedHash, WritingInPiecesHashesAsOneWrite) {
    const auto message = counting_bytes(40);
    for (std::size_t length = 0; length <= message.size(); ++length) {
        const std::uint64_t whole = siphash13(paper_key, message.data(), length);
        for (std::size_t cut = 0; cut <= length; ++cut) {
            SipHasher h(paper_key);
            h.write(message.data(), cut);
            h.write(message.data() + cut, length - cut);
            ASSERT_EQ(h.finish(), whole) << length << " cut at " << cut;
        }
    }
    EXPECT_NE(siphash13(paper_key, message.data(), 8), siphash13(paper_key, message.data(), 9));
}

TEST(KeyedHash, EveryTableDrawsItsOwnKey) {
    const KeyedHash first, second;
    EXPECT_NE(first.key, second.key);
    EXPECT_NE(first("10.0.0.1"), second("10.0.0.1"));
    const KeyedHash copy = first;
    EXPECT_EQ(copy("10.0.0.1"), first("10.0.0.1"));
    EXPECT_EQ(first(std::string("a")), first(std::string_view("a")));
    // Texts carry their length: a split in another place is another key.
    SipHasher ab_c(first.key), a_bc(first.key);
    ab_c.write_text("ab");
    ab_c.write_text("c");
    a_bc.write_text("a");
    a_bc.write_text("bc");
    EXPECT_NE(ab_c.finish(), a_bc.finish());
}

}  // namespace
}  // namespace lumacord::keyed_hash
