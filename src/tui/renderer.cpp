// Cell diffing and the escape sequences that put cells on the terminal.
#include "tui/renderer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tui/terminal.hpp"

namespace lumacord::tui {

namespace {

void append_uint(std::string& out, unsigned v) {
    char tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(tmp[--n]);
}

// Appends the SGR parameters of a foreground (base 30) or background (base 40) colour.
void append_color(std::string& out, const Color& c, unsigned base) {
    switch (c.kind) {
        case Color::Kind::Reset: append_uint(out, base + 9); break;
        case Color::Kind::Named:
            if (c.r < 8) {
                append_uint(out, base + c.r);
                break;
            }
            if (c.r < 16) {
                append_uint(out, base + 60 + (c.r - 8u));
                break;
            }
            [[fallthrough]];  // out of the 16-colour range: as an index
        case Color::Kind::Indexed:
            append_uint(out, base + 8);
            out += ";5;";
            append_uint(out, c.r);
            break;
        case Color::Kind::Rgb:
            append_uint(out, base + 8);
            out += ";2;";
            append_uint(out, c.r);
            out.push_back(';');
            append_uint(out, c.g);
            out.push_back(';');
            append_uint(out, c.b);
            break;
    }
}

}  // namespace

Renderer::Sink Renderer::fd_sink(int fd) {
    return [fd](std::string_view bytes) { return write_all(fd, bytes); };
}

Frame Renderer::begin_frame(Size size) {
    const Rect area{0, 0, size.width, size.height};
    if (drawing_.area() != area) {
        drawing_.resize(area);
        full_redraw_ = true;
    } else {
        drawing_.reset();
    }
    return Frame(drawing_);
}

Result<void> Renderer::end_frame(const Frame& frame) {
    out_.clear();
    out_ += SYNC_BEGIN;
    // Without auto-wrap a glyph the terminal draws wider than its cells, even in the last column
    // of the last row, stays on its row: nothing can wrap or scroll the screen.
    out_ += AUTOWRAP_OFF;
    cur_x_ = cur_y_ = -1;
    if (full_redraw_) {
        // Everything is drawn against a blank screen.
        screen_.resize(drawing_.area());
        out_ += "\x1b[0m\x1b[2J";
        cur_fg_ = cur_bg_ = Color::reset();
        cur_mod_ = Modifier::None;
        cursor_visible_.reset();
        cursor_at_.reset();
    }
    diff();
    if (cur_fg_ != Color::reset() || cur_bg_ != Color::reset() || cur_mod_ != Modifier::None) {
        out_ += "\x1b[0m";
        cur_fg_ = cur_bg_ = Color::reset();
        cur_mod_ = Modifier::None;
    }
    const auto& cursor = frame.cursor_position();
    if (cursor) {
        // The cells written moved the terminal's cursor; put it back where the frame wants it.
        if (cur_y_ >= 0 || cursor_at_ != cursor) {
            cur_x_ = cur_y_ = -1;
            move_to(cursor->x, cursor->y);
        }
        if (cursor_visible_ != true) out_ += SHOW_CURSOR;
        cursor_visible_ = true;
    } else if (cursor_visible_ != false) {
        out_ += HIDE_CURSOR;
        cursor_visible_ = false;
    }
    cursor_at_ = cursor;
    out_ += AUTOWRAP_ON;
    out_ += SYNC_END;

    std::swap(screen_, drawing_);
    last_bytes_ = out_.size();
    auto written = sink_(out_);
    // After a failed write the terminal's contents are unknown.
    full_redraw_ = !written.ok();
    return written;
}

void Renderer::diff() {
    const Rect area = drawing_.area();
    const std::size_t width = area.width;
    const Cell* next = drawing_.content().data();
    const Cell* prev = screen_.content().data();
    for (std::uint16_t y = 0; y < area.height; ++y) {
        const Cell* nrow = next + y * width;
        const Cell* prow = prev + y * width;
        if (std::memcmp(nrow, prow, width * sizeof(Cell)) == 0) continue;
        // A wide cell hides the one after it; a cell that was or is wide makes the next one be
        // redrawn, since the terminal overwrote or will overwrite it.
        unsigned to_skip = 0;
        unsigned invalidated = 0;
        for (std::uint16_t x = 0; x < width; ++x) {
            const Cell& cur = nrow[x];
            const Cell& old = prow[x];
            if (to_skip == 0 && (invalidated > 0 || !(cur == old))) emit(x, y, cur);
            to_skip = cur.width() > 1 ? cur.width() - 1u : 0u;
            const unsigned affected = std::max({unsigned{cur.width()}, unsigned{old.width()}, invalidated});
            invalidated = affected > 0 ? affected - 1 : 0;
        }
    }
}

void Renderer::move_to(std::uint16_t x, std::uint16_t y) {
    if (cur_x_ == x && cur_y_ == y) return;
    out_ += "\x1b[";
    append_uint(out_, y + 1u);
    out_.push_back(';');
    append_uint(out_, x + 1u);
    out_.push_back('H');
    cur_x_ = x;
    cur_y_ = y;
}

void Renderer::apply_style(const Cell& cell) {
    if (cell.fg == cur_fg_ && cell.bg == cur_bg_ && cell.modifier == cur_mod_) return;
    const std::size_t start = out_.size();
    out_ += "\x1b[";
    auto code = [&](std::string_view c) {
        if (out_.size() > start + 2) out_.push_back(';');
        out_ += c;
    };
    const Modifier removed = cur_mod_ & ~cell.modifier;
    Modifier added = cell.modifier & ~cur_mod_;
    if (has(removed, Modifier::Bold) || has(removed, Modifier::Dim)) {
        // 22 turns off both bold and dim: put back the one that stays.
        code("22");
        added = added | (cell.modifier & (Modifier::Bold | Modifier::Dim));
    }
    if (has(removed, Modifier::Italic)) code("23");
    if (has(removed, Modifier::Underlined)) code("24");
    if (has(removed, Modifier::Reversed)) code("27");
    if (has(added, Modifier::Bold)) code("1");
    if (has(added, Modifier::Dim)) code("2");
    if (has(added, Modifier::Italic)) code("3");
    if (has(added, Modifier::Underlined)) code("4");
    if (has(added, Modifier::Reversed)) code("7");
    if (cell.fg != cur_fg_) {
        code("");
        append_color(out_, cell.fg, 30);
    }
    if (cell.bg != cur_bg_) {
        code("");
        append_color(out_, cell.bg, 40);
    }
    out_.push_back('m');
    cur_fg_ = cell.fg;
    cur_bg_ = cell.bg;
    cur_mod_ = cell.modifier;
}

void Renderer::emit(std::uint16_t x, std::uint16_t y, const Cell& cell) {
    move_to(x, y);
    apply_style(cell);
    const std::string_view symbol = cell.symbol();
    out_ += symbol;
    // Terminals agree on the width of printable ASCII only; after anything else the next cell is
    // placed explicitly, so a grapheme drawn wider or narrower cannot shift the rest of the row.
    const bool ascii = std::all_of(symbol.begin(), symbol.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) cur_x_ += cell.width();
    else cur_x_ = -1;
}

}  // namespace lumacord::tui
