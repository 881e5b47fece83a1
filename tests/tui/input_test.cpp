/*
 * Turns raw terminal bytes into key and mouse events and compares them with expected lists, first
 * through InputDecoder alone and then through InputReader on a real pipe. The decoder is fed
 * bytes, drained with next() until it has nothing more, and flushed only when no further bytes are
 * expected. The reader adds the waiting: a short delay for the rest of a sequence inside a longer
 * time-out for the whole call. The k and m helpers build the expected events for both halves.
 */
#include "tui/input.hpp"

#include "../scoped_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace lumacord::tui;
using namespace std::chrono_literals;

namespace {

constexpr auto NONE = KeyModifiers::None;
constexpr auto SHIFT = KeyModifiers::Shift;
constexpr auto CTRL = KeyModifiers::Control;
constexpr auto ALT = KeyModifiers::Alt;

KeyEvent k(KeyCode code, KeyModifiers m = NONE, KeyEventKind kind = KeyEventKind::Press) {
    return KeyEvent{code, m, kind};
}
// Columns and rows count from zero here, while the terminal's reports count from one: "10;5" in
// the bytes is expected as 9, 4.
MouseEvent m(MouseEventKind kind, MouseButton b, std::uint16_t col, std::uint16_t row,
             KeyModifiers mods = NONE) {
    return MouseEvent{kind, b, col, row, mods};
}

// Every event the bytes decode to, flushing at the end as the reader does after its short wait.
std::vector<InputEvent> decode_all(std::string_view bytes) {
    InputDecoder d;
    d.feed(bytes);
    std::vector<InputEvent> out;
    while (auto ev = d.next()) out.push_back(*ev);
    // An unfinished sequence gives no event from next(), because the rest may still arrive.
    // flush() settles it: a held ESC becomes Esc and "\x1b[" becomes Alt+[, but a longer cut such
    // as "\x1b[1;5" is dropped.
    if (auto ev = d.flush()) out.push_back(*ev);
    while (auto ev = d.next()) out.push_back(*ev);
    return out;
}

struct Case {
    const char* name;
    // A std::string rather than a C string, because Ctrl+Space is a single NUL byte, which would
    // end a C string at length zero.
    std::string bytes;
    std::vector<InputEvent> expected;
};

}  // namespace

// Modifiers in key sequences are sent as one plus a bit sum of Shift 1, Alt 2 and Control 4:
// "1;5A" is 5 - 1 = 4, Ctrl+Up, and "3;7~" is 6, Ctrl+Alt+Delete. A number after a colon is the
// event kind, 2 for repeat and 3 for release. Mouse codes use other bits, Shift 4 and Control 16,
// so the SGR code 20 is a left press with both.
TEST(InputDecoder, DecodesKeysAndMouseFromRawBytes) {
    using MK = MouseEventKind;
    using MB = MouseButton;
    // X10 mouse bytes carry 32 plus the value: 0x2a is 42, so column 42 - 32 - 1 = 9, and 0x71 is
    // 81 = 64 + 16 + 1, wheel down with Ctrl. The urxvt form adds 32 to the button code only.
    // Release code 3 names no button, so Left is expected. Literals such as "\xff" "b" are split
    // because b is a hex digit and would otherwise be read into the escape.
    const std::vector<Case> cases = {
        {"ascii", "a", {k(KeyCode::Char(U'a'))}},
        {"capital carries shift", "R", {k(KeyCode::Char(U'R'), SHIFT)}},
        {"two-byte utf8", "\xc3\xa9", {k(KeyCode::Char(U'\u00e9'))}},
        {"three-byte utf8", "\xe2\x9c\x93", {k(KeyCode::Char(U'\u2713'))}},
        {"four-byte utf8", "\xf0\x9f\x98\x80", {k(KeyCode::Char(U'\U0001F600'))}},
        {"invalid utf8 is skipped", "\xff" "b", {k(KeyCode::Char(U'b'))}},
        {"overlong utf8 is skipped", "\xc0\xaf" "b", {k(KeyCode::Char(U'b'))}},
        {"c1 control is skipped", "\xc2\x9b" "1;5A" "\xc2\x8a", {k(KeyCode::Char(U'1')), k(KeyCode::Char(U';')),
         k(KeyCode::Char(U'5')), k(KeyCode::Char(U'A'), SHIFT)}},
        {"ctrl+c", "\x03", {k(KeyCode::Char(U'c'), CTRL)}},
        {"ctrl+a", "\x01", {k(KeyCode::Char(U'a'), CTRL)}},
        {"ctrl+space", std::string(1, '\0'), {k(KeyCode::Char(U' '), CTRL)}},
        {"tab", "\t", {k(KeyCode::Tab)}},
        {"backtab", "\x1b[Z", {k(KeyCode::BackTab, SHIFT)}},
        {"enter cr", "\r", {k(KeyCode::Enter)}},
        {"enter lf", "\n", {k(KeyCode::Enter)}},
        {"backspace del", "\x7f", {k(KeyCode::Backspace)}},
        {"backspace bs", "\x08", {k(KeyCode::Backspace)}},
        {"lone esc at the end", "\x1b", {k(KeyCode::Esc)}},
        {"esc esc", "\x1b\x1b", {k(KeyCode::Esc), k(KeyCode::Esc)}},
        {"esc then arrow", "\x1b\x1b[A", {k(KeyCode::Esc), k(KeyCode::Up)}},
        {"arrows csi", "\x1b[A\x1b[B\x1b[C\x1b[D",
         {k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::Right), k(KeyCode::Left)}},
        {"arrows ss3", "\x1bOA\x1bOD", {k(KeyCode::Up), k(KeyCode::Left)}},
        {"home end", "\x1b[H\x1b[F\x1bOH\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         {k(KeyCode::Home), k(KeyCode::End), k(KeyCode::Home), k(KeyCode::Home), k(KeyCode::End),
          k(KeyCode::Home), k(KeyCode::End)}},
        {"page up down", "\x1b[5~\x1b[6~", {k(KeyCode::PageUp), k(KeyCode::PageDown)}},
        {"insert delete", "\x1b[2~\x1b[3~", {k(KeyCode::Insert), k(KeyCode::Delete)}},
        {"f1-f4 ss3", "\x1bOP\x1bOQ\x1bOR\x1bOS",
         {k(KeyCode::F(1)), k(KeyCode::F(2)), k(KeyCode::F(3)), k(KeyCode::F(4))}},
        {"f5-f12", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
         {k(KeyCode::F(5)), k(KeyCode::F(6)), k(KeyCode::F(7)), k(KeyCode::F(8)), k(KeyCode::F(9)),
          k(KeyCode::F(10)), k(KeyCode::F(11)), k(KeyCode::F(12))}},
        {"ctrl+up", "\x1b[1;5A", {k(KeyCode::Up, CTRL)}},
        {"shift+right", "\x1b[1;2C", {k(KeyCode::Right, SHIFT)}},
        {"alt+shift+end", "\x1b[1;4F", {k(KeyCode::End, SHIFT | ALT)}},
        {"ctrl+alt+delete", "\x1b[3;7~", {k(KeyCode::Delete, CTRL | ALT)}},
        {"shift+f1", "\x1b[1;2P", {k(KeyCode::F(1), SHIFT)}},
        {"ctrl+f5", "\x1b[15;5~", {k(KeyCode::F(5), CTRL)}},
        {"kitty repeat and release", "\x1b[1;1:2A\x1b[1;1:3A",
         {k(KeyCode::Up, NONE, KeyEventKind::Repeat), k(KeyCode::Up, NONE, KeyEventKind::Release)}},
        {"kitty csi u", "\x1b[97;5u\x1b[27u", {k(KeyCode::Char(U'a'), CTRL), k(KeyCode::Esc)}},
        {"alt+key", "\x1b" "x", {k(KeyCode::Char(U'x'), ALT)}},
        {"alt+ctrl+key", "\x1b\x03", {k(KeyCode::Char(U'c'), CTRL | ALT)}},
        {"alt+utf8", "\x1b\xc3\xa9", {k(KeyCode::Char(U'\u00e9'), ALT)}},
        {"alt+backspace", "\x1b\x7f", {k(KeyCode::Backspace, ALT)}},
        {"x10 left press", "\x1b[M\x20\x21\x21", {m(MK::Down, MB::Left, 0, 0)}},
        {"x10 release", "\x1b[M\x23\x2a\x25", {m(MK::Up, MB::Left, 9, 4)}},
        {"x10 wheel down with ctrl", "\x1b[M\x71\x30\x30", {m(MK::ScrollDown, MB::Left, 15, 15, CTRL)}},
        {"x10 high coordinates", "\x1b[M\x20\xff\xff", {m(MK::Down, MB::Left, 222, 222)}},
        {"sgr press release", "\x1b[<0;10;5M\x1b[<0;10;5m",
         {m(MK::Down, MB::Left, 9, 4), m(MK::Up, MB::Left, 9, 4)}},
        {"sgr right and middle", "\x1b[<2;1;1M\x1b[<1;300;200M",
         {m(MK::Down, MB::Right, 0, 0), m(MK::Down, MB::Middle, 299, 199)}},
        {"sgr wheel", "\x1b[<64;3;4M\x1b[<65;3;4M\x1b[<66;3;4M\x1b[<67;3;4M",
         {m(MK::ScrollUp, MB::Left, 2, 3), m(MK::ScrollDown, MB::Left, 2, 3),
          m(MK::ScrollLeft, MB::Left, 2, 3), m(MK::ScrollRight, MB::Left, 2, 3)}},
        {"sgr drag and move", "\x1b[<32;5;6M\x1b[<35;7;8M",
         {m(MK::Drag, MB::Left, 4, 5), m(MK::Moved, MB::Left, 6, 7)}},
        {"sgr modifiers", "\x1b[<20;1;1M", {m(MK::Down, MB::Left, 0, 0, SHIFT | CTRL)}},
        {"sgr zero coordinates saturate", "\x1b[<0;0;0M", {m(MK::Down, MB::Left, 0, 0)}},
        {"urxvt press and wheel", "\x1b[32;10;5M\x1b[96;2;3M",
         {m(MK::Down, MB::Left, 9, 4), m(MK::ScrollUp, MB::Left, 1, 2)}},
        {"urxvt drag and release", "\x1b[64;4;4M\x1b[35;4;4M",
         {m(MK::Drag, MB::Left, 3, 3), m(MK::Up, MB::Left, 3, 3)}},
        {"focus reports dropped", "\x1b[I" "a" "\x1b[O", {k(KeyCode::Char(U'a'))}},
        {"paste dropped whole", "x\x1b[200~q\x03\x1b[Ahello\x1b[201~y",
         {k(KeyCode::Char(U'x')), k(KeyCode::Char(U'y'))}},
        {"unknown csi dropped", "\x1b[?1;2c" "\x1b[99X" "z", {k(KeyCode::Char(U'z'))}},
        {"stray paste end dropped", "\x1b[201~" "z", {k(KeyCode::Char(U'z'))}},
        {"control byte ends a broken csi", "\x1b[1;\x03", {k(KeyCode::Char(U'c'), CTRL)}},
        {"unfinished csi at end is dropped", "a\x1b[1;5", {k(KeyCode::Char(U'a'))}},
        {"esc [ alone is alt+[", "\x1b[", {k(KeyCode::Char(U'['), ALT)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_all(c.bytes), c.expected) << c.name;
    }
}

// Inputs the fuzzer once found decoding to a key no screen should take.
TEST(InputDecoder, FuzzFindingsGiveNoControlCharacterKeys) {
    for (const char* name : {"c1-control-key.bin"}) {
        for (const auto& event : decode_all(lumacord::testing::read_fuzz_input("input_decoder", name))) {
            const auto* key = std::get_if<KeyEvent>(&event);
            // Only Char keys carry a code point to check; mouse events and named keys are passed
            // over.
            if (!key || key->code.key != Key::Char) continue;
            const char32_t c = key->code.ch;
            // Covers C0, DEL and C1. A control byte such as 0x03 has to arrive as the letter c
            // with Control, never as the raw code point.
            EXPECT_FALSE(c < 0x20 || (c >= 0x7f && c < 0xa0)) << name << ": U+" << std::hex << std::uint32_t(c);
        }
    }
}

TEST(InputDecoder, SequencesCutAtABufferBoundaryWaitForTheRest) {
    const std::vector<std::string> whole = {
        "\x1b[1;5A", "\x1b[<0;120;40M", "\x1b[M\x20\x21\x21", "\xe2\x9c\x93", "\x1b[15~", "\x1bOP", "\x1b" "x",
        "\x1b[200~pasted text\x1b[201~z",
    };
    for (const auto& bytes : whole) {
        // The uncut input gives the reference, so this test proves only that cutting changes
        // nothing; the table above pins the actual events.
        const auto expected = decode_all(bytes);
        // Two empty lists would compare equal and hide a decoder that yields nothing.
        ASSERT_FALSE(expected.empty()) << bytes;
        // Both halves stay non-empty: the six bytes of "\x1b[1;5A" are tried with five cuts.
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            InputDecoder d;
            d.feed(bytes.substr(0, cut));
            // Both drains add to one list, so an event given out too early shows up as an extra
            // one. There is no flush() between the feeds, as it would turn a held ESC into a key.
            std::vector<InputEvent> got;
            while (auto ev = d.next()) got.push_back(*ev);
            d.feed(bytes.substr(cut));
            while (auto ev = d.next()) got.push_back(*ev);
            EXPECT_EQ(got, expected) << "cut at " << cut << " of " << bytes.size();
        }
    }
}

TEST(InputDecoder, PasteEndMarkerSplitAcrossFeedsIsFound) {
    InputDecoder d;
    d.feed("\x1b[200~");
    // 20,000 bytes of paste must give no event, and an open paste does not count as a partial
    // sequence.
    for (int i = 0; i < 1000; ++i) d.feed("lots of pasted text ");
    EXPECT_FALSE(d.next());
    EXPECT_FALSE(d.has_partial());
    // The end marker is cut after "\x1b[20", so the decoder has to keep that tail until the next
    // feed completes it.
    d.feed("end\x1b[20");
    EXPECT_FALSE(d.next());
    d.feed("1~q");
    auto ev = d.next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<KeyEvent>(*ev), k(KeyCode::Char(U'q')));
}

namespace {
// Owns both ends of a pipe that takes the terminal's place. An end closed by hand must be set to
// -1, or the destructor would close that number a second time.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and does not
        // compile in a constructor.
        EXPECT_EQ(::pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    // A short write counts as a failure too. The ASSERT leaves only send(), so the calling test
    // runs on.
    void send(std::string_view s) const { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};
}  // namespace

TEST(InputReader, ReportsTimeoutEventsEofAndErrorsDistinctly) {
    using S = ReadResult::Status;
    Pipe p;
    // The 20ms is how long an unfinished sequence may wait for its rest; the argument of read()
    // limits the whole call.
    InputReader reader(p.r, 20ms);
    EXPECT_EQ(reader.read(10ms).status, S::Timeout);

    p.send("q\x1b[I");
    auto r = reader.read(1000ms);
    ASSERT_EQ(r.status, S::Event);
    EXPECT_EQ(std::get<KeyEvent>(r.event), k(KeyCode::Char(U'q')));
    // The focus report left over is consumed without an event: input, but nothing to report.
    EXPECT_EQ(reader.read(10ms).status, S::Timeout);

    p.send("\x1b[I");
    // New bytes arrived but made no event, hence Ignored; the leftover report above came without
    // new input and ended in Timeout.
    EXPECT_EQ(reader.read(1000ms).status, S::Ignored);

    // A lone ESC becomes Esc after the short wait, well before the long time-out.
    p.send("\x1b");
    auto start = std::chrono::steady_clock::now();
    r = reader.read(5000ms);
    // The bound sits far above the 20ms delay, to allow for a slow machine, and far below the
    // 5000ms time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    ASSERT_EQ(r.status, S::Event);
    EXPECT_EQ(std::get<KeyEvent>(r.event), k(KeyCode::Esc));

    // An arrow cut in two writes within the escape delay is still one key.
    p.send("\x1b[");
    std::thread later([&] {
        std::this_thread::sleep_for(5ms);
        p.send("B");
    });
    // With a 500ms delay, a late thread does not make the reader settle "\x1b[" as Alt+[ before
    // the B arrives.
    InputReader patient(p.r, 500ms);
    r = patient.read(5000ms);
    // Join before the ASSERT: an early return would destroy a joinable thread, which ends the
    // program.
    later.join();
    ASSERT_EQ(r.status, S::Event);
    EXPECT_EQ(std::get<KeyEvent>(r.event), k(KeyCode::Down));

    ::close(p.w);
    p.w = -1;
    EXPECT_EQ(reader.read(1000ms).status, S::Eof);

    // Built while the descriptor is still open. Nothing may open another one between the close and
    // the read, or the number could be reused and the expected error would not come.
    InputReader bad(p.r, 20ms);
    ::close(p.r);
    p.r = -1;
    // poll reports the closed descriptor as ready (POLLNVAL) and read fails with EBADF.
    auto e = bad.read(100ms);
    EXPECT_EQ(e.status, S::Error);
    EXPECT_EQ(e.error, EBADF);
}
