// Frame rendering cost: a 200x50 screen with a header of styled spans, a bordered nine-column
// table windowed from 5,000 rows, two four-row sparklines over 600 samples and a block of styled
// paragraphs, built into a buffer and diffed against the previous frame. Prints the bytes written
// for a first frame, an unchanged frame and a frame with one table row changed, then times frames.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "result.hpp"
#include "tui/renderer.hpp"
#include "tui/tui.hpp"

namespace {

using namespace lumacord;
using namespace lumacord::tui;
using C = Constraint;

// A fixed size passed to each draw, so the figures don't depend on the terminal the benchmark runs
// in.
constexpr Size SCREEN{200, 50};

// One table row's values. The strings are formatted when the scene is built, outside the timed
// frames; number, length and stream are turned into text by draw_scene on each frame.
struct Record {
    std::uint64_t number;
    std::string time, source, destination, protocol, info;
    std::uint32_t length;
    std::uint64_t stream;
};

// Everything draw_scene reads. Between frames the benchmarks change offset or marked_info and
// nothing else here; selected stays 0, so the highlighted row leaves the window once offset moves
// past 0.
struct Scene {
    std::vector<Record> records;
    std::vector<std::uint64_t> rx, tx;
    std::size_t offset = 0;
    std::size_t selected = 0;
    std::string marked_info;  // replaces the info text of one visible row when set

    Scene() {
        static const char* protos[] = {"TCP", "UDP", "DNS", "TLS", "ICMP", "ARP", "QUIC"};
        records.reserve(5000);
        // Fields take different moduli of the index, so the text varies from row to row yet
        // repeats between runs: i = 4999 gives number 5000, time 12:01:23.993 and length 859.
        for (std::uint64_t i = 0; i < 5000; ++i) {
            records.push_back(Record{
                i + 1,
                fmt::format("12:{:02}:{:02}.{:03}", i / 3600 % 60, i / 60 % 60, i * 7 % 1000),
                fmt::format("192.168.{}.{}:{} (https)", i % 7, i % 251, 40000 + i % 2000),
                fmt::format("10.{}.{}.{}:443", i % 13, i % 17, i % 19),
                protos[i % 7],
                fmt::format("Application Data, {} bytes, seq={} ack={} win=501", 100 + i % 1400, i * 1448, i * 31),
                static_cast<std::uint32_t>(60 + i % 1400),
                i % 97,
            });
        }
        // Multiplying by a constant and wrapping gives jagged but repeatable series: rx climbs in
        // steps of 7919 until i = 13, where 102947 wraps to 2947.
        for (std::uint64_t i = 0; i < 600; ++i) {
            rx.push_back((i * 7919) % 100000);
            tx.push_back((i * 104729) % 50000);
        }
    }
};

// The newest n values, in order; a shorter vector comes back whole, and that check also keeps the
// iterator below from stepping before begin(). With 600 values and n = 98 the result is elements
// 502 to 599.
std::vector<std::uint64_t> last_n(const std::vector<std::uint64_t>& v, std::size_t n) {
    if (v.size() <= n) return v;
    return std::vector<std::uint64_t>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

// Builds all widgets anew from the scene on each call, so construction is part of every timed
// frame. The scene is const and no clock is read, so two calls with the same scene describe the
// same screen, which the unchanged-frame figures rely on.
void draw_scene(Frame& f, const Scene& s) {
    const Style accent = fg(Color::rgb(0, 200, 255)).bold();
    const Style muted = fg(Color::indexed(244));
    const Style border = fg(Color::rgb(80, 80, 100));
    // The fixed bands take 2 + 6 + 8 = 16 of the 50 rows, which leaves 34 for the table, well over
    // its minimum of 10.
    auto rows = Layout::vertical({C::Length(2), C::Min(10), C::Length(6), C::Length(8)}).split(f.area());

    // Header: title, tab labels, badges and a clock, over a rule.
    Line header;
    header.push(Span("◉ LumaCord ", accent));
    static const char* tabs[] = {"Dashboard", "Connections", "Interfaces", "Packets", "Stats", "Topology",
                                 "Timeline", "Processes"};
    for (int i = 0; i < 8; ++i) {
        if (i > 0) header.push(Span(" │ ", muted));
        // Index 3 is Packets, highlighted as the active tab to match the table drawn below it.
        header.push(Span(fmt::format("[{}] {}", i + 1, tabs[i]), i == 3 ? fg(colors::Yellow).bold() : muted));
    }
    header.push(Span(" REC 5m ", fg(colors::Black).bg_(colors::Red)));
    header.push(Span("  12:34:56", muted));
    f.render_widget(Paragraph(Text(std::move(header))).block(Block().borders(Borders::Bottom).border_style(border)),
                    rows[0]);

    // The packet table: only the visible window of rows is built.
    const std::size_t visible = rows[1].height > 3 ? rows[1].height - 3u : 0u;
    std::vector<Row> table_rows;
    table_rows.reserve(visible);
    for (std::size_t i = s.offset; i < s.records.size() && table_rows.size() < visible; ++i) {
        const Record& r = s.records[i];
        // The marked row is the sixth of the window, tied to the offset and not to a record, so it
        // stays on screen wherever the table is scrolled.
        const bool marked = !s.marked_info.empty() && i == s.offset + 5;
        // Cell order must match the titles and the width list below: nine entries in each, and a
        // column added to one has to be added to all three.
        Row row({
                    TableCell(i % 11 == 0 ? "▲" : " ", fg(colors::Yellow)),
                    TableCell(fmt::format("{}", r.number), muted),
                    TableCell(r.time),
                    TableCell(r.source),
                    TableCell(r.destination),
                    TableCell(r.protocol, fg(colors::Magenta)),
                    TableCell(fmt::format("{}", r.length)),
                    TableCell(fmt::format("#{}", r.stream), muted),
                    TableCell(marked ? s.marked_info : r.info),
                },
                i == s.selected ? bg(Color::rgb(40, 40, 90)) : Style{});
        table_rows.push_back(std::move(row));
    }
    const Row titles({TableCell("!", accent), TableCell("#", accent), TableCell("Time", accent),
                      TableCell("Source", accent), TableCell("Destination", accent), TableCell("Proto", accent),
                      TableCell("Len", accent), TableCell("Stream", accent), TableCell("Info", accent)});
    // The eight fixed columns add up to 96, and Info gets at least 25 of what is left.
    f.render_widget(Table(std::move(table_rows), {C::Length(2), C::Length(6), C::Length(13), C::Length(28),
                                                  C::Length(28), C::Length(7), C::Length(5), C::Length(7), C::Min(25)})
                        .header(titles)
                        .block(Block::bordered()
                                   .border_style(border)
                                   .title(Line(fmt::format(" Packets ({}) ", s.records.size()), accent))),
                    rows[1]);

    // Two sparklines, four rows each inside their blocks.
    auto charts = Layout::horizontal({C::Ratio(1, 2), C::Ratio(1, 2)}).split(rows[2]);
    const Block rx_block = Block::bordered().border_style(border).title(Line(" RX ", accent)).title_right(" ↑ 1.2 MB/s ");
    // The inner area is worked out before drawing because its width decides how many samples are
    // taken, one per column.
    const Rect rx_inner = rx_block.inner(charts[0]);
    f.render_widget(rx_block, charts[0]);
    f.render_widget(Sparkline(last_n(s.rx, rx_inner.width)).style(fg(colors::Green)), rx_inner);
    const Block tx_block = Block::bordered().border_style(border).title(Line(" TX ", accent));
    const Rect tx_inner = tx_block.inner(charts[1]);
    f.render_widget(tx_block, charts[1]);
    std::vector<Color> bar_colors;
    // One colour per column, alternating, so the style changes at each bar, while the RX chart
    // keeps a single colour throughout.
    for (std::size_t i = 0; i < tx_inner.width; ++i) bar_colors.push_back(i % 2 ? colors::Blue : colors::LightBlue);
    f.render_widget(Sparkline(last_n(s.tx, tx_inner.width)).bar_colors(std::move(bar_colors)), tx_inner);

    // A block of styled paragraphs.
    std::vector<Line> lines;
    // Six lines fill the eight-row block between its borders. Each is 118 columns long, so
    // wrapping is switched on but has nothing to break at this width.
    for (int i = 0; i < 6; ++i) {
        lines.push_back(Line({Span(fmt::format(" {:>2}. ", i + 1), muted), Span("Insight: ", accent),
                              Span("traffic to 10.0.0.1 rose by 40% in the last minute; ", fg(colors::White)),
                              Span("check the TLS sessions of process firefox (pid 4242)", fg(colors::Yellow))}));
    }
    f.render_widget(Paragraph(Text(std::move(lines)))
                        .wrap(Wrap{})
                        .block(Block::bordered().border_type(BorderType::Rounded).border_style(border).title(" Notes ")),
                    rows[3]);
}

// Stands in for the terminal: counts what the renderer writes and reports success, so no terminal
// output is timed. The callback captures this, so the object must stay in place and outlive the
// renderer; the callers ensure that by declaring it first.
struct CountingSink {
    std::size_t bytes = 0;
    Renderer::Sink sink() {
        return [this](std::string_view b) -> Result<void> {
            bytes += b.size();
            benchmark::DoNotOptimize(b.data());
            return {};
        };
    }
};

// Bytes for the three frames the closing note reports.
void print_bytes() {
    Scene scene;
    CountingSink counter;
    Renderer renderer(counter.sink());
    auto frame = [&] {
        // The scene is captured by reference, so a change made between two calls shows in the next
        // frame. A failed draw aborts, since its byte count would mean nothing.
        if (!renderer.draw(SCREEN, [&](Frame& f) { draw_scene(f, scene); }).ok()) std::abort();
        return renderer.last_frame_bytes();
    };
    // The order of the three calls matters, because each frame is diffed against the one before:
    // the first has no predecessor, the second repeats it, and the third differs in one row.
    const std::size_t first = frame();
    const std::size_t unchanged = frame();
    scene.marked_info = "Retransmission, 1448 bytes";
    const std::size_t one_row = frame();
    std::printf("bytes written: first frame %zu, unchanged frame %zu, one table row changed %zu\n", first, unchanged,
                one_row);
}

// Median of single frames timed one by one, printed next to Google Benchmark's figures.
void print_median(const char* name, bool full_redraw, bool scroll) {
    Scene scene;
    CountingSink counter;
    Renderer renderer(counter.sink());
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
        // Called before the clock starts, so the invalidation itself is not counted here;
        // BM_FrameFullRedraw does count it.
        if (full_redraw) renderer.invalidate();
        // The modulus keeps at least 100 records after the offset, more than the 31 a window
        // shows, so the table never runs short.
        if (scroll) scene.offset = static_cast<std::size_t>(i) % 4900;
        const auto t0 = std::chrono::steady_clock::now();
        if (!renderer.draw(SCREEN, [&](Frame& f) { draw_scene(f, scene); }).ok()) std::abort();
        // The clock is read before push_back runs, so growth of the vector stays out of the
        // samples.
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    // With 2,000 sorted samples these are elements 1000 and 1980. The very first draw, which has
    // no previous frame, is among them but hardly moves either figure.
    std::printf("%-34s median %.1f us, p99 %.1f us\n", name, us[us.size() / 2], us[us.size() * 99 / 100]);
}

// The first iteration writes the whole screen; later ones build and diff an identical frame, so
// over many iterations the mean settles on that cost.
void BM_FrameUnchanged(benchmark::State& state) {
    Scene scene;
    CountingSink counter;
    Renderer renderer(counter.sink());
    for (auto _ : state) {
        if (!renderer.draw(SCREEN, [&](Frame& f) { draw_scene(f, scene); }).ok()) state.SkipWithError("write");
    }
}
// Five repetitions are run, but only their aggregates, such as mean, median and deviation, are
// printed.
BENCHMARK(BM_FrameUnchanged)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FrameScrolled(benchmark::State& state) {
    Scene scene;
    CountingSink counter;
    Renderer renderer(counter.sink());
    for (auto _ : state) {
        // Moves one record per frame, so nearly all table rows change while the rest of the screen
        // stays the same. The offset starts at 1 and goes from 4899 back to 0.
        scene.offset = (scene.offset + 1) % 4900;
        if (!renderer.draw(SCREEN, [&](Frame& f) { draw_scene(f, scene); }).ok()) state.SkipWithError("write");
    }
}
BENCHMARK(BM_FrameScrolled)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FrameFullRedraw(benchmark::State& state) {
    Scene scene;
    CountingSink counter;
    Renderer renderer(counter.sink());
    for (auto _ : state) {
        // Makes the renderer forget the previous frame, so the next draw writes everything;
        // without it this would measure the unchanged case.
        renderer.invalidate();
        if (!renderer.draw(SCREEN, [&](Frame& f) { draw_scene(f, scene); }).ok()) state.SkipWithError("write");
    }
}
BENCHMARK(BM_FrameFullRedraw)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // These reports run before the library reads its arguments, so a benchmark filter on the
    // command line does not suppress them.
    print_bytes();
    print_median("full redraw (built, diffed, all out)", true, false);
    print_median("scrolled table (built, diffed)", false, true);
    print_median("unchanged (built, diffed)", false, false);
    // Initialize removes the flags it knows from argv, so whatever remains is reported as
    // unrecognized and ends the run with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
