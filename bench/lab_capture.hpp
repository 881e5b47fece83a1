// The lab capture the benchmarks replay (tests/fixtures/dissect-lab-mixed.pcap: ARP, ICMP, DNS,
// HTTP, TLS, NTP, SSDP), a reader of a capture's frames, and a full packet store made of them.
// Bench code only: it reads with libpcap's offline reader, which the program itself never uses.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "app.hpp"
#include "collectors/packets/capture.hpp"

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

// Fills the App's store to its limit with the lab capture's frames run through the capture path
// again and again; false when the fixture is missing.
inline bool fill_store(App& app) {
    namespace pk = collectors::packets;
    const auto frames = read_frames(lab_capture_path());
    if (frames.empty()) return false;
    const auto& shared = app.packets.shared();
    std::vector<std::shared_ptr<const pk::PacketRecord>> batch;
    std::size_t stored = 0;
    while (stored < pk::PacketCollector::store_limit) {
        for (const auto& f : frames) {
            if (auto r = pk::capture_frame(f, shared, app.packets.dns())) batch.push_back(std::move(r));
            if (batch.size() == pk::PacketCollector::batch_size) {
                stored += batch.size();
                pk::flush_batch(*shared.packets, batch);
            }
        }
    }
    pk::flush_batch(*shared.packets, batch);
    return true;
}

}  // namespace lumacord::bench
