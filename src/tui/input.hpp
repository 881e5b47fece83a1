// Terminal input: bytes from the terminal decoded into key and mouse events, and a reader that
// waits on the terminal with a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumacord::tui {

enum class Key : std::uint8_t {
    Null,
    Char,  // KeyCode::ch holds the character
    F,     // KeyCode::ch holds the number, 1..12
    Backspace,
    Enter,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,
    Delete,
    Insert,
    Esc,
};

struct KeyCode {
    Key key = Key::Null;
    char32_t ch = 0;

    static constexpr KeyCode Char(char32_t c) { return {Key::Char, c}; }
    static constexpr KeyCode F(std::uint8_t n) { return {Key::F, n}; }
    static const KeyCode Backspace, Enter, Left, Right, Up, Down, Home, End, PageUp, PageDown, Tab, BackTab,
        Delete, Insert, Esc, Null;

    constexpr bool operator==(const KeyCode&) const = default;
};
inline constexpr KeyCode KeyCode::Backspace{Key::Backspace};
inline constexpr KeyCode KeyCode::Enter{Key::Enter};
inline constexpr KeyCode KeyCode::Left{Key::Left};
inline constexpr KeyCode KeyCode::Right{Key::Right};
inline constexpr KeyCode KeyCode::Up{Key::Up};
inline constexpr KeyCode KeyCode::Down{Key::Down};
inline constexpr KeyCode KeyCode::Home{Key::Home};
inline constexpr KeyCode KeyCode::End{Key::End};
inline constexpr KeyCode KeyCode::PageUp{Key::PageUp};
inline constexpr KeyCode KeyCode::PageDown{Key::PageDown};
inline constexpr KeyCode KeyCode::Tab{Key::Tab};
inline constexpr KeyCode KeyCode::BackTab{Key::BackTab};
inline constexpr KeyCode KeyCode::Delete{Key::Delete};
inline constexpr KeyCode KeyCode::Insert{Key::Insert};
inline constexpr KeyCode KeyCode::Esc{Key::Esc};
inline constexpr KeyCode KeyCode::Null{Key::Null};

// Bit set of modifier keys.
enum class KeyModifiers : std::uint8_t {
    None = 0,
    Shift = 1 << 0,
    Control = 1 << 1,
    Alt = 1 << 2,
    Super = 1 << 3,
    Hyper = 1 << 4,
    Meta = 1 << 5,
};
constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
    return static_cast<KeyModifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) {
    return static_cast<KeyModifiers>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr KeyModifiers& operator|=(KeyModifiers& a, KeyModifiers b) { return a = a | b; }
constexpr bool has(KeyModifiers set, KeyModifiers m) { return (set & m) != KeyModifiers::None; }

// Terminals without the kitty keyboard protocol only ever report presses.
enum class KeyEventKind : std::uint8_t { Press, Repeat, Release };

// Extra state the kitty protocol can report; plain xterm input leaves it empty.
enum class KeyEventState : std::uint8_t { None = 0, Keypad = 1 << 0, CapsLock = 1 << 1, NumLock = 1 << 2 };

struct KeyEvent {
    KeyCode code;
    KeyModifiers modifiers = KeyModifiers::None;
    KeyEventKind kind = KeyEventKind::Press;
    KeyEventState state = KeyEventState::None;
    constexpr bool operator==(const KeyEvent&) const = default;
};

// The key is the character c, whatever the modifiers.
constexpr bool is_char(const KeyEvent& key, char32_t c) { return key.code == KeyCode::Char(c); }

enum class MouseEventKind : std::uint8_t { Down, Up, Drag, Moved, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
enum class MouseButton : std::uint8_t { Left, Middle, Right };

// Column and row count from 0 at the top-left cell. `button` means something for Down, Up and Drag
// only (Left otherwise); a release reported without its button (X10, urxvt) says Left.
struct MouseEvent {
    MouseEventKind kind = MouseEventKind::Moved;
    MouseButton button = MouseButton::Left;
    std::uint16_t column = 0;
    std::uint16_t row = 0;
    KeyModifiers modifiers = KeyModifiers::None;
    constexpr bool operator==(const MouseEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, MouseEvent>;

// Turns terminal bytes into events. Bytes are fed as they arrive; a sequence cut at the end of the
// fed bytes waits for the rest. Focus reports, bracketed-paste blocks (with everything pasted) and
// sequences this decoder does not know are consumed and produce nothing.
class InputDecoder {
public:
    void feed(std::string_view bytes) { pending_.append(bytes); }

    // The next complete event, or nothing when the fed bytes hold none (yet).
    std::optional<InputEvent> next();

    // True while the fed bytes end in an unfinished sequence (a lone ESC among them) that more
    // bytes could complete. A paste block in progress does not count: it is dropped as it arrives.
    bool has_partial() const { return start_ < pending_.size() && !in_paste_; }

    // Call when no more bytes came within a short time: a lone ESC becomes the Esc key, ESC [ and
    // ESC O become Alt+[ and Alt+O, and any other unfinished sequence is dropped.
    std::optional<InputEvent> flush();

private:
    std::string pending_;
    std::size_t start_ = 0;  // bytes before this in pending_ are consumed
    bool in_paste_ = false;
    void compact();
    bool skip_paste();
};

struct ReadResult {
    enum class Status : std::uint8_t {
        Event,    // `event` holds one key or mouse event
        Timeout,  // no input within the time-out
        Ignored,  // input arrived but made no event (focus report, paste, unknown sequence)
        Eof,      // the terminal has closed: end of input
        Error,    // poll or read failed; `error` holds errno
        Woken,    // the wake descriptor became readable
    };
    Status status = Status::Timeout;
    InputEvent event{};
    int error = 0;
};

// Reads events from a terminal file descriptor. After Eof or an Error other than EINTR/EAGAIN the
// caller should stop reading: the descriptor will keep reporting the same.
class InputReader {
public:
    // `escape_delay`: how long an unfinished sequence (a lone ESC) waits for its next byte before it
    // is taken as typed.
    // `wake_fd`, when not -1: a descriptor whose becoming readable ends a wait (Status::Woken), so
    // another thread can interrupt a reader that would otherwise sleep until its time-out. It is
    // never read here.
    explicit InputReader(int fd, std::chrono::milliseconds escape_delay = std::chrono::milliseconds(30),
                         int wake_fd = -1)
        : fd_(fd), wake_fd_(wake_fd), escape_delay_(escape_delay) {}

    // Waits at most `timeout` for input and reports one outcome. Events already decoded are returned
    // without waiting.
    ReadResult read(std::chrono::milliseconds timeout);

private:
    int fd_;
    int wake_fd_;
    std::chrono::milliseconds escape_delay_;
    InputDecoder decoder_;
};

}  // namespace lumacord::tui
