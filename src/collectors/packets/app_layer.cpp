// The two dissector lists. Their order is the precedence: DNS claims any port-53 payload of 12
// bytes or more before DHCP, NTP or anything later sees it; TLS is asked before HTTP.
#include "collectors/packets/app_layer.hpp"

#include <array>

#include "collectors/command.hpp"

namespace lumacord::collectors::packets {

std::span<const UdpDissector* const> udp_dissectors() {
    // Function-local statics: initialised once, safely against concurrent first use.
    static const DnsDissector dns;
    static const DhcpDissector dhcp;
    static const SsdpDissector ssdp;
    static const NtpDissector ntp;
    static const QuicDissector quic;
    static const std::array<const UdpDissector*, 5> list{&dns, &dhcp, &ssdp, &ntp, &quic};
    return list;
}

std::span<const TcpDissector* const> tcp_dissectors() {
    static const DnsTcpDissector dns;
    static const TlsDissector tls;
    static const HttpDissector http;
    static const std::array<const TcpDissector*, 3> list{&dns, &tls, &http};
    return list;
}

std::string decode_text(Bytes bytes) {
    return command::decode_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace lumacord::collectors::packets
