// The terminal input decoder under libFuzzer. The input is the bytes a terminal sends; they are
// decoded once fed whole and once fed in pieces (as reads return them), with a flush at the end
// as after the escape delay. Both ways must give the same events, every event must have consumed
// input, and every key must be one a screen can take: characters are Unicode scalar values that
// are not controls, function keys are F1..F12.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "checks.hpp"
#include "tui/input.hpp"

using namespace lumacord;
using fuzz::require;

namespace {

void drain(tui::InputDecoder& decoder, std::vector<tui::InputEvent>& events, std::size_t limit) {
    while (auto event = decoder.next()) {
        events.push_back(*event);
        require(events.size() <= limit, "more events than bytes");
    }
}

void require_usable(const tui::InputEvent& event) {
    const auto* key = std::get_if<tui::KeyEvent>(&event);
    if (!key) return;
    const char32_t c = key->code.ch;
    if (key->code.key == tui::Key::Char) {
        require(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0), "a character key is a control");
        require(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF), "a character key is no Unicode scalar value");
    } else if (key->code.key == tui::Key::F) {
        require(c >= 1 && c <= 12, "a function key outside F1..F12");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    tui::InputDecoder whole;
    std::vector<tui::InputEvent> whole_events;
    whole.feed(bytes);
    drain(whole, whole_events, size);
    if (auto last = whole.flush()) whole_events.push_back(*last);

    // Pieces of 1 to 5 bytes, their lengths taken from the bytes themselves.
    tui::InputDecoder pieces;
    std::vector<tui::InputEvent> piece_events;
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min<std::size_t>(1 + data[at] % 5, size - at);
        pieces.feed(bytes.substr(at, n));
        drain(pieces, piece_events, size);
        at += n;
    }
    if (auto last = pieces.flush()) piece_events.push_back(*last);

    require(whole_events == piece_events, "the events depend on how the bytes were read");
    for (const auto& event : whole_events) require_usable(event);
    return 0;
}
