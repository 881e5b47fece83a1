// What records weigh, and the packet store and the recorder feed bounded by it: big frames (up to
// 64 KB, as segmentation offload hands them over) push out the oldest records, ordinary ones never.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collectors/packets/capture.hpp"
#include "collectors/packets/frame.hpp"
#include "frames.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;

namespace {

constexpr std::size_t ordinary_frame = 1514;
constexpr std::size_t offloaded_frame = 65'535;

constexpr V6 far6{0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78};

// A TCP segment over IPv6 filled out to `frame_size` bytes on the wire.
Bytes tcp6_frame(std::size_t frame_size, Bytes payload = {}) {
    const std::size_t headers = 14 + 40 + 20;
    payload.resize(frame_size - headers, 'x');
    return ethernet(0x86DD, ipv6(6, tcp(443, 51000, ACK | PSH, payload), far6, link_local6));
}

// The record dissected from `frame`, with the longest host names a reverse lookup gives.
PacketRecord dissected(const Bytes& frame, bool named = true) {
    PacketCounter counter;
    const auto dns = quiet_resolver();
    auto record = dissect_frame(frame, frame.size(), counter, dns, DetailMode::Deferred);
    EXPECT_TRUE(record);
    if (!record) return {};
    if (named) {
        record->src_host = std::string(253, 'a');
        record->dst_host = std::string(253, 'b');
    }
    return std::move(*record);
}

std::shared_ptr<const PacketRecord> numbered(std::uint64_t number, std::size_t frame_size) {
    PacketRecord r;
    r.number = number;
    r.raw.assign(frame_size, 0x5a);
    r.length = static_cast<std::uint32_t>(frame_size);
    return std::make_shared<const PacketRecord>(std::move(r));
}

}  // namespace

// The allowance is what the byte budgets are counted in: the heaviest records ordinary frames make
// must stay within it, and the weight must follow the frame and the texts a record holds.
TEST(RecordWeight, OrdinaryRecordsStayWithinTheAllowanceAndBigFramesCountInFull) {
    // A 253-character query name whose every byte is shown escaped: the longest info a DNS line gets.
    std::string label(63, '\x01');
    Bytes query = dns_query(7, {label, label, label, std::string(61, '\x01')}, 1);
    const Bytes dns_frame = ethernet(0x86DD, ipv6(17, udp(51000, 53, query), link_local6, far6));
    Bytes request = text("GET /" + std::string(1200, 'p') + " HTTP/1.1\r\nHost: " + std::string(200, 'h') + "\r\n\r\n");
    struct Case {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"full-size TCP over IPv6", tcp6_frame(ordinary_frame)},
        {"DNS query of an escaped 253-character name", dns_frame},
        {"HTTP request with a long line and host", tcp6_frame(ordinary_frame, request)},
    };
    for (const auto& c : cases) {
        ASSERT_LE(c.frame.size(), ordinary_frame) << c.what;
        const PacketRecord record = dissected(c.frame);
        const std::size_t weight = record_weight(record);
        EXPECT_LE(weight, ordinary_record_allowance) << c.what << ": info " << record.info.size() << " bytes";
        EXPECT_GE(weight, sizeof(PacketRecord) + record.raw.size() + record.info.size() + 2 * 253) << c.what;
    }

    const PacketRecord big = dissected(tcp6_frame(offloaded_frame), false);
    EXPECT_GT(record_weight(big), offloaded_frame);
    EXPECT_LT(record_weight(big), offloaded_frame + ordinary_record_allowance);

    // The capture keeps the weight in the record it shares: that of the record as dissected.
    const auto shared = CaptureShared::fresh(true);
    const auto captured = capture_frame(tcp6_frame(offloaded_frame), shared, quiet_resolver());
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->weight, record_weight(big));
    EXPECT_EQ(record_weight(*captured), captured->weight);
}

TEST(PacketStoreBytes, BigRecordsPushOutTheOldestOrdinaryOnesNever) {
    SharedPacketStore store;
    Batch batch;
    std::vector<std::weak_ptr<const PacketRecord>> made;
    std::uint64_t next = 1;
    auto flush = [&](std::size_t count, std::size_t frame_size) {
        for (std::size_t i = 0; i < count; ++i) {
            batch.push_back(numbered(next++, frame_size));
            made.push_back(batch.back());
        }
        flush_batch(store, batch);
    };
    auto weighed = [&] {
        std::size_t bytes = 0;
        for (const auto& r : store.records()) bytes += record_weight(*r);
        return bytes;
    };

    // More ordinary records than the store holds: the count decides, far inside the budget.
    while (next <= PacketCollector::store_limit + 100) flush(PacketCollector::batch_size, ordinary_frame);
    ASSERT_EQ(store.records().size(), PacketCollector::store_limit);
    EXPECT_EQ(store.bytes, weighed());
    EXPECT_LT(store.bytes, PacketCollector::store_byte_budget / 2);

    // Big records arrive: the oldest go, ordinary ones first, until the newest fit the budget.
    const std::uint64_t first_big = next;
    while (next < first_big + PacketCollector::store_byte_budget / offloaded_frame + 100)
        flush(PacketCollector::batch_size, offloaded_frame);
    const auto records = store.records();
    EXPECT_LE(store.bytes, PacketCollector::store_byte_budget);
    EXPECT_GT(store.bytes + record_weight(*records.front()), PacketCollector::store_byte_budget)
        << "one record more would not have fitted";
    EXPECT_EQ(store.bytes, weighed());
    EXPECT_LT(records.size(), PacketCollector::store_limit);
    EXPECT_GT(records.front()->number, first_big);
    EXPECT_EQ(records.back()->number, next - 1);
    for (std::size_t i = 1; i < records.size(); ++i) ASSERT_EQ(records[i]->number, records[i - 1]->number + 1);
    EXPECT_TRUE(made[records.front()->number - 2].expired()) << "a record that left is freed";
}

TEST(RecorderFeedBytes, BigRecordsPushOutTheOldestAndAreCountedOrdinaryOnesNever) {
    RecorderFeed feed;
    FedPackets fed;
    feed.open();
    for (std::uint64_t n = 1; n <= RecorderFeed::default_capacity + 10; ++n) feed.push(numbered(n, ordinary_frame));
    feed.take(fed);
    EXPECT_EQ(fed.records.size(), RecorderFeed::default_capacity);
    EXPECT_EQ(fed.records.front()->number, 11u);
    EXPECT_EQ(fed.over_budget, 0u) << "the count let those go, not the bytes";

    const std::uint64_t fits = RecorderFeed::default_byte_budget / record_weight(*numbered(0, offloaded_frame));
    for (std::uint64_t n = 1; n <= fits + 25; ++n) feed.push(numbered(n, offloaded_frame));
    feed.take(fed);
    EXPECT_EQ(fed.records.size(), fits);
    EXPECT_EQ(fed.records.front()->number, 26u);
    EXPECT_EQ(fed.records.back()->number, fits + 25);
    EXPECT_EQ(fed.over_budget, 25u);
    feed.take(fed);
    EXPECT_EQ(fed.over_budget, 0u) << "counted once";

    // Handed back, the big records wait for the capture thread only up to their own budget.
    std::vector<std::weak_ptr<const PacketRecord>> handed;
    RecordList back;
    for (std::uint64_t n = 1; n <= 1000; ++n) {
        back.push_back(numbered(n, offloaded_frame));
        handed.push_back(back.back());
    }
    feed.give_back(back);
    std::size_t waiting = 0;
    for (const auto& h : handed) waiting += h.expired() ? 0 : 1;
    EXPECT_GT(waiting, 0u);
    EXPECT_LE(waiting * record_weight(*numbered(0, offloaded_frame)), RecorderFeed::returned_byte_budget);
    EXPECT_FALSE(handed.back().expired()) << "the newest wait";
    feed.let_go_returned();
    for (const auto& h : handed) ASSERT_TRUE(h.expired());
}
