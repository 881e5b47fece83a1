// The stream view's text and hex builders under libFuzzer. The input becomes a conversation's
// kept segments (payload bytes from a peer, in either direction). The line count the scroll bar
// uses must agree with the lines built, any scroll window must be the same slice of the whole
// body, hex rows hold at most 16 bytes, and the drawn cells hold no control character.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "checks.hpp"
#include "collectors/command.hpp"
#include "collectors/packets/streams.hpp"
#include "theme.hpp"
#include "tui/paragraph.hpp"
#include "ui/packets.hpp"

using namespace lumacord;
using collectors::packets::StreamSegment;
using fuzz::require;

namespace {

std::vector<StreamSegment> segments_from(FuzzedDataProvider& in) {
    std::vector<StreamSegment> segments(in.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (auto& s : segments) {
        s.from_b = in.ConsumeBool();
        s.payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600));
    }
    return segments;
}

void check(const std::vector<const StreamSegment*>& segments, bool hex, std::size_t first, std::size_t rows) {
    static const Theme theme;
    const std::size_t total = ui::packets::stream_body_line_count(segments, hex);
    const auto all = ui::packets::stream_body_lines(segments, hex, theme, 0, SIZE_MAX);
    require(all.size() == total, "the line count differs from the lines built");

    const auto window = ui::packets::stream_body_lines(segments, hex, theme, first, rows);
    const std::size_t start = std::min(first, total);
    const std::size_t expected = std::min(rows, total - start);
    require(window.size() == expected, "a scroll window holds the wrong number of lines");
    for (std::size_t i = 0; i < window.size(); ++i)
        require(window[i] == all[start + i], "a scroll window is not a slice of the whole body");
    if (hex)
        for (const auto& line : all)
            require(line.spans.size() == 3 && collectors::command::split_whitespace(line.spans[1].content).size() <= 16,
                    "a hex row holds more than 16 bytes");

    static tui::Buffer buf(tui::Rect{0, 0, 90, 24});
    buf.reset();
    tui::Paragraph(tui::Text(window)).wrap(tui::Wrap{}).render(buf.area(), buf);
    fuzz::require_cells_safe(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t first = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::size_t rows = in.ConsumeIntegralInRange<std::size_t>(0, 24);
    const auto segments = segments_from(in);
    std::vector<const StreamSegment*> view;
    for (const auto& s : segments) view.push_back(&s);

    check(view, false, first, rows);
    check(view, true, first, rows);
    return 0;
}
