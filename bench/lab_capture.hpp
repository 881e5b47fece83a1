// The lab capture the benchmarks replay (tests/fixtures/dissect-lab-mixed.pcap: ARP, ICMP, DNS,
// HTTP, TLS, NTP, SSDP), and a reader of a capture's frames. Bench code only: it reads with
// libpcap's offline reader, which the program itself never uses.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace lumacord::bench {

inline std::filesystem::path lab_capture_path() {
    return std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "fixtures" / "dissect-lab-mixed.pcap";
}

// The captured bytes of every frame; none when the file cannot be read.
inline std::vector<std::vector<std::uint8_t>> read_frames(const std::filesystem::path& path) {
    std::vector<std::vector<std::uint8_t>> frames;
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (!p) return frames;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &header, &data) == 1) frames.emplace_back(data, data + header->caplen);
    pcap_close(p);
    return frames;
}

}  // namespace lumacord::bench
