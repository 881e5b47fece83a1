// Decoding of xterm-style terminal input: UTF-8 text, C0 control keys, ESC-prefixed Alt keys, CSI
// and SS3 key sequences (with xterm modifier parameters and the kitty protocol's event kinds), and
// X10, urxvt (1015) and SGR (1006) mouse reports.
#include "tui/input.hpp"

#include <poll.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <vector>

namespace lumacord::tui {

namespace {

constexpr char ESC = '\x1b';
// An unterminated CSI longer than this is garbage, not a sequence still arriving.
constexpr std::size_t MAX_CSI = 64;
constexpr std::string_view PASTE_END = "\x1b[201~";

enum class Outcome { Event, Nothing, Incomplete, PasteStart };

struct Parsed {
    Outcome outcome = Outcome::Nothing;
    std::size_t consumed = 0;
    InputEvent event{};
};

Parsed key(std::size_t consumed, KeyCode code, KeyModifiers mods = KeyModifiers::None,
           KeyEventKind kind = KeyEventKind::Press) {
    return {Outcome::Event, consumed, KeyEvent{code, mods, kind}};
}
Parsed nothing(std::size_t consumed) { return {Outcome::Nothing, consumed, {}}; }
Parsed incomplete() { return {Outcome::Incomplete, 0, {}}; }

KeyModifiers shift_if_upper(char32_t c) {
    return utf8proc_isupper(static_cast<utf8proc_int32_t>(c)) ? KeyModifiers::Shift : KeyModifiers::None;
}

// One key from bytes that do not start with ESC: a control byte or one UTF-8 character.
Parsed parse_plain(std::string_view s) {
    auto b = static_cast<unsigned char>(s[0]);
    switch (b) {
        case '\r':
        case '\n': return key(1, KeyCode::Enter);
        case '\t': return key(1, KeyCode::Tab);
        case 0x7f:
        case 0x08: return key(1, KeyCode::Backspace);
        case 0x00: return key(1, KeyCode::Char(U' '), KeyModifiers::Control);
        default: break;
    }
    if (b >= 0x01 && b <= 0x1a) return key(1, KeyCode::Char(U'a' + (b - 1)), KeyModifiers::Control);
    if (b >= 0x1c && b <= 0x1f) return key(1, KeyCode::Char(U'4' + (b - 0x1c)), KeyModifiers::Control);
    if (b < 0x80) return key(1, KeyCode::Char(b), shift_if_upper(b));

    std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
    if (len == 0 || b < 0xc2 || b > 0xf4) return nothing(1);
    std::size_t have = s.size() < len ? s.size() : len;
    for (std::size_t i = 1; i < have; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return nothing(i);
    if (have < len) return incomplete();
    utf8proc_int32_t cp = 0;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(len),
                         &cp) != static_cast<utf8proc_ssize_t>(len))
        return nothing(len);  // overlong form or surrogate
    auto c = static_cast<char32_t>(cp);
    // A C1 control (U+0080..U+009F, "\xc2\x9b" is CSI) is no key, as in the kitty form.
    if (c < 0xa0) return nothing(len);
    return key(len, KeyCode::Char(c), shift_if_upper(c));
}

// Numbers of a CSI parameter string: fields split at ';', sub-fields at ':'. Empty fields are 0.
struct Params {
    std::vector<std::vector<std::uint32_t>> fields;
    bool valid = true;

    std::uint32_t get(std::size_t field, std::size_t sub = 0, std::uint32_t fallback = 0) const {
        if (field >= fields.size() || sub >= fields[field].size()) return fallback;
        return fields[field][sub];
    }
};

Params parse_params(std::string_view p) {
    Params out;
    out.fields.emplace_back().push_back(0);
    for (char c : p) {
        if (c >= '0' && c <= '9') {
            auto& v = out.fields.back().back();
            v = v > 100000 ? v : v * 10 + static_cast<std::uint32_t>(c - '0');
        } else if (c == ';') {
            out.fields.emplace_back().push_back(0);
        } else if (c == ':') {
            out.fields.back().push_back(0);
        } else {
            out.valid = false;
        }
    }
    return out;
}

// xterm's modifier parameter: 1 + a bit set of Shift, Alt, Control, Super, Hyper, Meta.
KeyModifiers modifiers_from(std::uint32_t param) {
    if (param <= 1) return KeyModifiers::None;
    std::uint32_t bits = param - 1;
    KeyModifiers m = KeyModifiers::None;
    if (bits & 1) m |= KeyModifiers::Shift;
    if (bits & 2) m |= KeyModifiers::Alt;
    if (bits & 4) m |= KeyModifiers::Control;
    if (bits & 8) m |= KeyModifiers::Super;
    if (bits & 16) m |= KeyModifiers::Hyper;
    if (bits & 32) m |= KeyModifiers::Meta;
    return m;
}

// The kitty protocol's event type sub-parameter: 1 press, 2 repeat, 3 release.
KeyEventKind kind_from(std::uint32_t param) {
    if (param == 2) return KeyEventKind::Repeat;
    if (param == 3) return KeyEventKind::Release;
    return KeyEventKind::Press;
}

// Mouse button byte as xterm defines it (without the +32 offset of X10 and urxvt).
Parsed mouse(std::size_t consumed, std::uint32_t cb, std::uint32_t x, std::uint32_t y, bool sgr_release) {
    MouseEvent ev;
    if (cb & 4) ev.modifiers |= KeyModifiers::Shift;
    if (cb & 8) ev.modifiers |= KeyModifiers::Alt;
    if (cb & 16) ev.modifiers |= KeyModifiers::Control;
    ev.column = static_cast<std::uint16_t>(x == 0 ? 0 : (x - 1 > 0xffff ? 0xffff : x - 1));
    ev.row = static_cast<std::uint16_t>(y == 0 ? 0 : (y - 1 > 0xffff ? 0xffff : y - 1));
    if (cb & 128) return nothing(consumed);  // buttons 8-11: nothing uses them
    std::uint32_t base = cb & 3;
    static constexpr MouseButton BUTTONS[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                              MouseButton::Left};
    if (cb & 64) {
        static constexpr MouseEventKind WHEEL[] = {MouseEventKind::ScrollUp, MouseEventKind::ScrollDown,
                                                   MouseEventKind::ScrollLeft, MouseEventKind::ScrollRight};
        ev.kind = WHEEL[base];
    } else if (cb & 32) {
        ev.kind = base == 3 ? MouseEventKind::Moved : MouseEventKind::Drag;
        ev.button = BUTTONS[base];
    } else if (sgr_release || base == 3) {
        ev.kind = MouseEventKind::Up;
        ev.button = BUTTONS[base];
    } else {
        ev.kind = MouseEventKind::Down;
        ev.button = BUTTONS[base];
    }
    return {Outcome::Event, consumed, ev};
}

std::optional<KeyCode> tilde_key(std::uint32_t n) {
    switch (n) {
        case 1:
        case 7: return KeyCode::Home;
        case 2: return KeyCode::Insert;
        case 3: return KeyCode::Delete;
        case 4:
        case 8: return KeyCode::End;
        case 5: return KeyCode::PageUp;
        case 6: return KeyCode::PageDown;
        case 11: case 12: case 13: case 14: case 15: return KeyCode::F(static_cast<std::uint8_t>(n - 10));
        case 17: case 18: case 19: case 20: case 21: return KeyCode::F(static_cast<std::uint8_t>(n - 11));
        case 23: case 24: return KeyCode::F(static_cast<std::uint8_t>(n - 12));
        default: return std::nullopt;
    }
}

// Keys whose CSI and SS3 forms end in a letter.
std::optional<KeyCode> letter_key(char c) {
    switch (c) {
        case 'A': return KeyCode::Up;
        case 'B': return KeyCode::Down;
        case 'C': return KeyCode::Right;
        case 'D': return KeyCode::Left;
        case 'H': return KeyCode::Home;
        case 'F': return KeyCode::End;
        case 'P': return KeyCode::F(1);
        case 'Q': return KeyCode::F(2);
        case 'R': return KeyCode::F(3);
        case 'S': return KeyCode::F(4);
        default: return std::nullopt;
    }
}

// kitty's CSI code;mods u form.
std::optional<KeyCode> kitty_key(std::uint32_t code) {
    switch (code) {
        case 9: return KeyCode::Tab;
        case 13: return KeyCode::Enter;
        case 27: return KeyCode::Esc;
        case 127: return KeyCode::Backspace;
        default: break;
    }
    if (code < 0x20 || (code >= 0x7f && code < 0xa0) || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return std::nullopt;
    return KeyCode::Char(code);
}

// s starts with ESC [.
Parsed parse_csi(std::string_view s) {
    if (s.size() < 3) return incomplete();
    if (s[2] == 'M') {  // X10 mouse: three raw bytes, each offset by 32
        if (s.size() < 6) return incomplete();
        auto raw = [&](std::size_t i) {
            auto v = static_cast<unsigned char>(s[i]);
            return static_cast<std::uint32_t>(v < 32 ? 0 : v - 32);
        };
        return mouse(6, raw(3), raw(4), raw(5), false);
    }
    std::size_t i = 2;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x40 && c <= 0x7e) break;
        // A byte that cannot be part of a CSI ends it unfinished; it starts the next input itself.
        if (c < 0x20 || c > 0x7e) return nothing(i);
        ++i;
        if (i > MAX_CSI) return nothing(i);
    }
    if (i == s.size()) return incomplete();
    const char final_byte = s[i];
    const std::size_t consumed = i + 1;
    std::string_view raw_params = s.substr(2, i - 2);

    if (!raw_params.empty() && raw_params[0] == '<') {  // SGR mouse
        if (final_byte != 'M' && final_byte != 'm') return nothing(consumed);
        Params p = parse_params(raw_params.substr(1));
        if (!p.valid || p.fields.size() != 3) return nothing(consumed);
        return mouse(consumed, p.get(0), p.get(1), p.get(2), final_byte == 'm');
    }
    Params p = parse_params(raw_params);
    if (!p.valid) return nothing(consumed);  // private-mode replies and the like

    if (final_byte == 'M') {  // urxvt mouse: decimal numbers, button offset by 32
        if (p.fields.size() != 3) return nothing(consumed);
        std::uint32_t cb = p.get(0);
        return mouse(consumed, cb < 32 ? 0 : cb - 32, p.get(1), p.get(2), false);
    }
    if ((final_byte == 'I' || final_byte == 'O') && raw_params.empty()) return nothing(consumed);  // focus
    const KeyModifiers mods = modifiers_from(p.get(1, 0, 1));
    const KeyEventKind kind = kind_from(p.get(1, 1, 1));
    if (final_byte == '~') {
        std::uint32_t n = p.get(0);
        if (n == 200) return {Outcome::PasteStart, consumed, {}};
        if (auto code = tilde_key(n)) return key(consumed, *code, mods, kind);
        return nothing(consumed);
    }
    if (final_byte == 'Z') return key(consumed, KeyCode::BackTab, mods | KeyModifiers::Shift, kind);
    if (final_byte == 'u') {
        auto code = kitty_key(p.get(0));
        if (!code) return nothing(consumed);
        return key(consumed, *code, mods, kind);
    }
    if (auto code = letter_key(final_byte)) return key(consumed, *code, mods, kind);
    return nothing(consumed);
}

Parsed parse(std::string_view s) {
    if (s[0] != ESC) return parse_plain(s);
    if (s.size() == 1) return incomplete();
    if (s[1] == '[') return parse_csi(s);
    if (s[1] == 'O') {
        if (s.size() < 3) return incomplete();
        if (auto code = letter_key(s[2])) return key(3, *code);
        return nothing(3);
    }
    // Two ESCs: the first is the key; the second may start a sequence of its own.
    if (s[1] == ESC) return key(1, KeyCode::Esc);
    Parsed inner = parse_plain(s.substr(1));
    if (inner.outcome == Outcome::Incomplete) return inner;
    inner.consumed += 1;
    if (auto* k = std::get_if<KeyEvent>(&inner.event); k && inner.outcome == Outcome::Event)
        k->modifiers |= KeyModifiers::Alt;
    return inner;
}

}  // namespace

void InputDecoder::compact() {
    if (start_ >= pending_.size()) {
        pending_.clear();
        start_ = 0;
    } else if (start_ > 4096) {
        pending_.erase(0, start_);
        start_ = 0;
    }
}

// Drops pasted bytes up to and including the paste end marker. False while the marker has not come.
bool InputDecoder::skip_paste() {
    std::string_view rest(pending_);
    rest.remove_prefix(start_);
    auto end = rest.find(PASTE_END);
    if (end != std::string_view::npos) {
        start_ += end + PASTE_END.size();
        in_paste_ = false;
        compact();
        return true;
    }
    // Keep a tail that may be the start of the marker cut at the end of the bytes.
    std::size_t keep = rest.size() < PASTE_END.size() - 1 ? rest.size() : PASTE_END.size() - 1;
    pending_.erase(0, pending_.size() - keep);
    start_ = 0;
    return false;
}

std::optional<InputEvent> InputDecoder::next() {
    for (;;) {
        if (in_paste_ && !skip_paste()) return std::nullopt;
        if (start_ >= pending_.size()) {
            compact();
            return std::nullopt;
        }
        Parsed p = parse(std::string_view(pending_).substr(start_));
        if (p.outcome == Outcome::Incomplete) return std::nullopt;
        start_ += p.consumed;
        if (p.outcome == Outcome::PasteStart) in_paste_ = true;
        if (p.outcome == Outcome::Event) {
            compact();
            return p.event;
        }
    }
}

std::optional<InputEvent> InputDecoder::flush() {
    if (in_paste_) return std::nullopt;
    std::string rest = pending_.substr(start_);
    pending_.clear();
    start_ = 0;
    if (rest == "\x1b") return KeyEvent{KeyCode::Esc};
    if (rest == "\x1b[") return KeyEvent{KeyCode::Char(U'['), KeyModifiers::Alt};
    if (rest == "\x1bO") return KeyEvent{KeyCode::Char(U'O'), KeyModifiers::Alt | KeyModifiers::Shift};
    return std::nullopt;
}

ReadResult InputReader::read(std::chrono::milliseconds timeout) {
    using Status = ReadResult::Status;
    if (auto ev = decoder_.next()) return {Status::Event, *ev, 0};

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    bool got_input = false;
    for (;;) {
        const bool partial = decoder_.has_partial();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        auto wait = partial && escape_delay_ < left ? escape_delay_ : left;
        pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int rc = ::poll(pfds, 2, static_cast<int>(wait.count() > 0x7fffffff ? 0x7fffffff : wait.count()));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return {Status::Error, {}, errno};
        }
        if (pfds[1].revents != 0) return {Status::Woken, {}, 0};
        if (rc == 0) {
            if (partial) {
                if (auto ev = decoder_.flush()) return {Status::Event, *ev, 0};
                return {Status::Ignored, {}, 0};
            }
            return {got_input ? Status::Ignored : Status::Timeout, {}, 0};
        }
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n == 0) return {Status::Eof, {}, 0};
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return {Status::Ignored, {}, 0};
            return {Status::Error, {}, errno};
        }
        got_input = true;
        decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        if (auto ev = decoder_.next()) return {Status::Event, *ev, 0};
        if (!decoder_.has_partial()) return {Status::Ignored, {}, 0};
        // An unfinished sequence: wait a little for the rest of it.
    }
}

}  // namespace lumacord::tui
