// The committed lab capture (made by tests/lab/dissect_labtest.cpp with LUMACORD_DISSECT_KEEP_PCAP)
// cross-checked against tshark without needing the lab: ARP, ICMP and ICMPv6, DNS over UDP and
// TCP, HTTP, a TLS handshake, NTP and SSDP.
#include <gtest/gtest.h>

#include "tshark_crosscheck.hpp"

TEST(PcapCrossCheck, LabCaptureMatchesTshark) {
    if (!crosscheck::tshark_available()) GTEST_SKIP() << "tshark is not installed";
    const auto result = crosscheck::compare(std::string(LUMACORD_FIXTURES) + "/dissect-lab-mixed.pcap");
    for (const auto& m : result.mismatches) ADD_FAILURE() << m;
    EXPECT_GT(result.frames, 40u);
    for (const char* kind : {"arp", "icmp", "port", "dns query", "tls sni", "http request", "http response", "ntp", "ssdp"})
        EXPECT_GT(result.compared.count(kind) ? result.compared.at(kind) : 0, 0) << kind;
}
