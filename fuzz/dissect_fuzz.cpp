// Frame dissection under libFuzzer. Each input is dissected twice: whole, as a captured Ethernet
// frame, and (from its second byte on) as the payload handed straight to the application
// dissector its first byte picks, so the fuzzer reaches DNS, TLS or QUIC parsing without first
// having to grow valid Ethernet, IP and UDP headers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/frame.hpp"
#include "collectors/packets/reverse_dns.hpp"
#include "collectors/packets/transport.hpp"

using namespace lumacord::collectors::packets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static PacketCounter counter;
    // Never runs `host`: fuzzed addresses must not turn into lookups on the network.
    static const DnsResolver dns([](const std::string&) -> std::optional<std::string> { return std::nullopt; });

    const std::span<const std::uint8_t> input(data, size);
    if (auto record = dissect_frame(input, size, counter, dns)) {
        (void)record->hex_dump();
        (void)record->ascii_dump();
        if (record->src_port && record->dst_port) (void)transport_payload(input, size, !record->tcp_flags);
        if (record->tcp_flags) (void)tcp_segment(input, size);
        // A captured record makes its lines and payload text when shown: the same as dissected whole.
        const auto deferred = dissect_frame(input, size, counter, dns, DetailMode::Deferred);
        if (!deferred || deferred->detail_lines() != record->details ||
            deferred->payload_preview() != record->payload_text)
            __builtin_trap();
    }

    if (size == 0) return 0;
    const auto payload = input.subspan(1);
    const DissectContext ctx{"10.0.0.2", "10.0.0.1", 40000, 443};
    const auto udp = udp_dissectors();
    const auto tcp = tcp_dissectors();
    const std::size_t pick = data[0] % (udp.size() + tcp.size());
    if (pick < udp.size()) (void)udp[pick]->dissect(payload, ctx);
    else (void)tcp[pick - udp.size()]->dissect(payload, ctx, "PSH,ACK");
    return 0;
}
