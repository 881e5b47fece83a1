// Which frames of a capture file the capture path marks as data sent again: every frame goes
// through capture_frame as the capture thread hands it over, in file order, and the marked frames'
// numbers (1, 2, 3 ... as tshark's frame.number) are printed one a line. Not a benchmark of its
// own: bench/reorder_resends.py builds it against this tree and an older build, and compares both
// with tshark on one capture.
#include <cstdio>
#include <optional>
#include <string>

#include "collectors/packets/capture.hpp"
#include "lab_capture.hpp"

using namespace lumacord::collectors::packets;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CAPTURE_FILE\n", argv[0]);
        return 2;
    }
    const auto frames = lumacord::bench::read_frames(argv[1]);
    if (frames.empty()) {
        std::fprintf(stderr, "%s: no frames read\n", argv[1]);
        return 1;
    }
    const CaptureShared shared = CaptureShared::fresh(true);
    const DnsResolver dns([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (const auto record = capture_frame(frames[i], shared, dns); record && record->retransmission)
            std::printf("%zu\n", i + 1);
    return 0;
}
