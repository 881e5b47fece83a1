// Measuring and drawing styled lines.
#include "tui/text.hpp"

#include <algorithm>

#include "tui/buffer.hpp"
#include "tui/unicode.hpp"

namespace lumacord::tui {

std::size_t Span::width() const { return text_width(content); }

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const auto& s : spans) w += s.width();
    return w;
}

std::uint16_t Line::render_at(Buffer& buf, std::uint16_t x, std::uint16_t y, std::size_t max_width,
                              const Style& base) const {
    const Style line_base = base.patch(style);
    std::uint16_t pos = x;
    for (const auto& span : spans) {
        const std::size_t used = pos - x;
        if (used >= max_width) break;
        const auto w = buf.write_text(pos, y, span.content, max_width - used, line_base.patch(span.style));
        pos = w.end;
        if (w.cut) break;
    }
    return pos;
}

void Line::render_in(Buffer& buf, Rect area, Alignment fallback, const Style& base) const {
    area = area.intersection(buf.area());
    if (area.is_empty()) return;
    const Alignment align = alignment.value_or(fallback);
    std::uint16_t offset = 0;
    if (align != Alignment::Left) {
        const std::size_t w = width();
        if (w < area.width) {
            const auto free = static_cast<std::uint16_t>(area.width - w);
            offset = align == Alignment::Center ? static_cast<std::uint16_t>(free / 2) : free;
        }
    }
    render_at(buf, static_cast<std::uint16_t>(area.x + offset), area.y, area.width - offset, base);
}

Text::Text(std::string_view text, Style s) : style(s) {
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

std::size_t Text::width() const {
    std::size_t w = 0;
    for (const auto& l : lines) w = std::max(w, l.width());
    return w;
}

}  // namespace lumacord::tui
