// Inputs that once broke a dissector (tests/fixtures/dissect-*.bin), replayed the way the fuzz
// target runs them: whole as a frame, and from the second byte on as a payload handed straight to
// the dissector the first byte picks. Under the sanitizer build an overread fails here.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/transport.hpp"
#include "frames.hpp"

using namespace lumacord::collectors::packets;

TEST(FixtureReplay, InputsThatOnceFailed) {
    PacketCounter counter;
    const DnsResolver dns = frames::quiet_resolver();
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(LUMACORD_FIXTURES)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("dissect-") || !name.ends_with(".bin")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(name);
        if (auto r = dissect_frame(input, input.size(), counter, dns)) {
            (void)r->hex_dump();
            (void)transport_payload(input, input.size(), !r->tcp_flags);
        }
        if (input.empty()) continue;
        const auto payload = std::span<const std::uint8_t>(input).subspan(1);
        const DissectContext ctx{"10.0.0.2", "10.0.0.1", 40000, 443};
        for (const UdpDissector* d : udp_dissectors()) (void)d->dissect(payload, ctx);
        for (const TcpDissector* d : tcp_dissectors()) (void)d->dissect(payload, ctx, "PSH,ACK");
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

TEST(DnsTcp, PayloadShorterThanItsLengthPrefix) {
    for (std::size_t n = 0; n < 3; ++n)
        EXPECT_FALSE(DnsTcpDissector{}.dissect(std::vector<std::uint8_t>(n, 0), {"a", "b", 53, 40000}, "ACK")) << n;
}
