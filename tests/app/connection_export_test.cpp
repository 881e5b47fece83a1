// The connection export: the JSON and CSV files, their failures, and the `e` key.
#include "app/connection_export.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../scoped_env.hpp"
#include "app.hpp"

namespace lumacord {
namespace {

namespace fs = std::filesystem;
using lumacord::testing::read_text;
using lumacord::testing::ScopedEnv;
using lumacord::testing::TempDir;
using lumacord::testing::write_text;

Connection conn(std::optional<std::string> process, std::optional<std::uint32_t> pid, std::string remote,
                std::string state = "ESTABLISHED") {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.0.0.5:40000";
    c.remote_addr = std::move(remote);
    c.state = std::move(state);
    c.pid = pid;
    c.process_name = std::move(process);
    c.rx_rate = 12.5;  // rates are not exported
    return c;
}

const std::vector<Connection> LIST = {conn("curl", 4242, "93.184.216.34:443"),
                                      conn(std::nullopt, std::nullopt, "*:*", "UNCONN")};

TEST(ConnectionExport, JsonLayout) {
    TempDir dir;
    const auto path = (dir.path() / "c.json").string();
    const auto written = export_connections_json(path, LIST);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 2u);
    EXPECT_EQ(read_text(path),
              "[\n"
              "  {\n"
              "    \"local_address\": \"10.0.0.5:40000\",\n"
              "    \"pid\": 4242,\n"
              "    \"process\": \"curl\",\n"
              "    \"protocol\": \"TCP\",\n"
              "    \"remote_address\": \"93.184.216.34:443\",\n"
              "    \"state\": \"ESTABLISHED\"\n"
              "  },\n"
              "  {\n"
              "    \"local_address\": \"10.0.0.5:40000\",\n"
              "    \"pid\": null,\n"
              "    \"process\": \"—\",\n"
              "    \"protocol\": \"TCP\",\n"
              "    \"remote_address\": \"*:*\",\n"
              "    \"state\": \"UNCONN\"\n"
              "  }\n"
              "]");

    const auto empty = (dir.path() / "e.json").string();
    ASSERT_EQ(export_connections_json(empty, {}).value(), 0u);
    EXPECT_EQ(read_text(empty), "[]");

    // Names are whatever the kernel holds: escapes for quotes and controls, U+FFFD for bytes
    // that are not UTF-8, and the dump never fails on them.
    const auto odd = (dir.path() / "o.json").string();
    ASSERT_TRUE(export_connections_json(odd, {conn("a\"b\n\x01\xff", 1, "*:*")}));
    EXPECT_NE(read_text(odd).find(R"("process": "a\"b\n\u0001)" "\xEF\xBF\xBD" R"(")"), std::string::npos);

    // Measured: U+009B (a terminal's CSI) was written raw while ESC was escaped. DEL and every C1
    // control are escaped too, and the file still reads back to the same text.
    const auto controls = (dir.path() / "controls.json").string();
    const std::string name = "x\x1b[2J\x7f\xc2\x9b" "31m\xc2\x80\xc2\x9f\xc2\xa0\xc3\xa9";
    ASSERT_TRUE(export_connections_json(controls, {conn(name, 1, "*:*")}));
    const std::string text = read_text(controls);
    EXPECT_NE(text.find(R"("process": "x\u001b[2J\u007f\u009b31m\u0080\u009f)" "\xc2\xa0\xc3\xa9\""), std::string::npos)
        << text;
    EXPECT_EQ(nlohmann::json::parse(text)[0]["process"], name);
}

TEST(ConnectionExport, CsvFieldsAreQuotedOnlyWhenNeeded) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"curl", "curl"},
        {"", ""},
        {"—", "—"},
        {"[fe80::1%eth0]:22", "[fe80::1%eth0]:22"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        // Controls and bytes that are not UTF-8 become U+FFFD, as the JSON writes them.
        {"line\nbreak", "line\uFFFDbreak"},
        {"cr\r", "cr\uFFFD"},
        {"tab\there", "tab\uFFFDhere"},
        {"del\x7f", "del\uFFFD"},
        {"c1\u0085\u009b", "c1\uFFFD\uFFFD"},
        {"\x1b]2;owned\x07", "\uFFFD]2;owned\uFFFD"},
        {"\xff\xfe", "\uFFFD\uFFFD"},
        {"half \xe2\x82", "half \uFFFD"},
        {"caf\u00e9 \u00a0\u4e2d", "caf\u00e9 \u00a0\u4e2d"},
        {"a,\x1b", "\"a,\uFFFD\""},
        // A spreadsheet runs a cell that begins with =, +, - or @ as a formula: an apostrophe
        // makes it text.
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"=1+1", "'=1+1"},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"=a,b", "\"'=a,b\""},
        {"a=b", "a=b"},
        {"\u2014", "\u2014"},
    };
    for (const Case& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(ConnectionExport, CsvLines) {
    TempDir dir;
    const auto path = (dir.path() / "c.csv").string();
    auto list = LIST;
    list.push_back(conn("a,b", 7, "[::1]:631"));
    ASSERT_TRUE(export_connections_csv(path, list));
    EXPECT_EQ(read_text(path),
              "process,pid,protocol,state,local_address,remote_address\n"
              "curl,4242,TCP,ESTABLISHED,10.0.0.5:40000,93.184.216.34:443\n"
              "—,—,TCP,UNCONN,10.0.0.5:40000,*:*\n"
              "\"a,b\",7,TCP,ESTABLISHED,10.0.0.5:40000,[::1]:631\n");

    const auto empty = (dir.path() / "e.csv").string();
    ASSERT_TRUE(export_connections_csv(empty, {}));
    EXPECT_EQ(read_text(empty), "process,pid,protocol,state,local_address,remote_address\n");
}

// Names as hostile as the kernel allows still give a file that a strict UTF-8 CSV reader takes
// whole, row by row and column by column, with nothing a terminal would act on.
TEST(ConnectionExport, HostileNamesGiveACsvThatAStrictReaderTakes) {
    TempDir dir;
    const auto path = (dir.path() / "hostile.csv").string();
    const std::vector<Connection> list = {
        conn(std::string("\xff\xfe"), 1, "1.2.3.4:1"),
        conn(std::string("\x1b]2;owned\x07"), 2, "1.2.3.4:2"),
        conn(std::string("a,\"b\"\r\nc"), 3, "1.2.3.4:3"),
        conn(std::string("c1\xc2\x9b[2J"), 4, "1.2.3.4:4"),
    };
    ASSERT_TRUE(export_connections_csv(path, list));
    const std::string script =
        "import csv, sys\n"
        "with open(sys.argv[1], encoding='utf-8', errors='strict', newline='') as f:\n"
        "    rows = list(csv.reader(f))\n"
        "assert len(rows) == 5, rows\n"
        "assert all(len(r) == 6 for r in rows), rows\n"
        "assert not any(ord(ch) < 32 or 127 <= ord(ch) <= 159 for r in rows for f in r for ch in f), rows\n"
        "print('|'.join(r[0] for r in rows[1:]))\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + path + " > " + path + ".out 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_text(path + ".out");
    EXPECT_EQ(read_text(path + ".out"),
              "\uFFFD\uFFFD|\uFFFD]2;owned\uFFFD|a,\"b\"\uFFFD\uFFFDc|c1\uFFFD[2J\n");
}

// A name that is taken, by a file or a link, is never written through; a missing directory is
// reported; both writers say which step failed.
TEST(ConnectionExport, CreateFailures) {
    TempDir dir;
    const auto missing = (dir.path() / "nope" / "c.json").string();
    auto json = export_connections_json(missing, LIST);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), "Create error: No such file or directory (os error 2)");

    const auto taken = dir.path() / "taken";
    write_text(taken, "keep");
    const auto target = dir.path() / "target";
    write_text(target, "mine");
    const auto link = dir.path() / "link";
    fs::create_symlink(target, link);
    const auto dangling = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "would-be-created", dangling);
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    for (const auto& name : {taken, link, dangling, dir.path() / "fifo"}) {
        SCOPED_TRACE(name.string());
        json = export_connections_json(name.string(), LIST);
        ASSERT_FALSE(json);
        EXPECT_EQ(json.error(), "Create error: File exists (os error 17)");
        const auto csv = export_connections_csv(name.string(), LIST);
        ASSERT_FALSE(csv);
        EXPECT_EQ(csv.error(), "Create error: File exists (os error 17)");
    }
    EXPECT_EQ(read_text(taken), "keep");
    EXPECT_EQ(read_text(target), "mine");
    EXPECT_FALSE(fs::exists(dir.path() / "would-be-created"));
}

// A file that cannot grow (a full disk, a size limit) is a write error, never an export.
TEST(ConnectionExport, AFullFileIsAWriteError) {
    TempDir dir;
    std::vector<Connection> many(200, LIST[0]);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string report;
        const auto json = export_connections_json((dir.path() / "c.json").string(), many);
        report += json ? "ok" : json.error();
        report += "|";
        report += export_connections(many, dir.path().string(), "stamp");
        (void)!::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(report, "Write error: File too large (os error 27)|Export failed: Write error: " +
                          (dir.path() / "lumacord_connections_stamp.json").string() + ": File too large (os error 27)");
    // The failed JSON is removed, not left truncated under its name, and the CSV is unattempted.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Measured: two exports within one second, the second failed with "File exists" and named no
// file, and the newer export was lost. A taken name moves on to -2, -3 …, the JSON and its CSV
// with one number, and the status names the file written or the one that failed.
TEST(ConnectionExport, StatusTextsAndTakenNames) {
    TempDir dir;
    const std::string d = dir.path().string();
    const std::string stem = d + "/lumacord_connections_20260101_120000";
    EXPECT_EQ(export_connections(LIST, d, "20260101_120000"), "Exported 2 connections to " + stem + ".json + .csv");
    EXPECT_EQ(export_connections(LIST, d, "20260101_120000"), "Exported 2 connections to " + stem + "-2.json + .csv");
    // Only the CSV name of -3 taken: the pair moves on to -4 together, and nothing is replaced.
    write_text(stem + "-3.csv", "old");
    EXPECT_EQ(export_connections(LIST, d, "20260101_120000"), "Exported 2 connections to " + stem + "-4.json + .csv");
    EXPECT_EQ(read_text(stem + "-3.csv"), "old");
    EXPECT_FALSE(fs::exists(stem + "-3.json"));
    for (const char* suffix : {"", "-2", "-4"}) {
        EXPECT_EQ(read_text(stem + suffix + ".json"), read_text(stem + ".json")) << suffix;
        EXPECT_EQ(read_text(stem + suffix + ".csv"), read_text(stem + ".csv")) << suffix;
    }

    // A directory that is not there: the failure names the file.
    EXPECT_EQ(export_connections(LIST, d + "/missing", "x"),
              "Export failed: Create error: " + d + "/missing/lumacord_connections_x.json: No such file or directory (os error 2)");
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// `e` writes the collector's whole list, whatever the tab shows, on Connections and Processes only.
TEST(ExportKey, WritesTheWholeListIntoHome) {
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    App app = App::for_tests();
    {
        auto& shared = app.connections.shared();
        std::lock_guard lock(shared.mutex);
        shared.connections = LIST;
    }
    app.state_filter = ConnectionStateFilter::Listen;
    app.connection_filter = "nothing matches this";
    const tui::KeyEvent e{tui::KeyCode::Char(U'e')};

    for (const Tab tab : {Tab::Interfaces, Tab::Dashboard, Tab::Packets}) {
        app.current_tab = tab;
        app.handle_key(e);
    }
    EXPECT_TRUE(files_in(home.path()).empty());
    EXPECT_FALSE(app.status_message);

    for (const Tab tab : {Tab::Connections, Tab::Processes}) {
        SCOPED_TRACE(std::string(tab_name(tab)));
        for (const auto& f : files_in(home.path())) fs::remove(f);
        app.current_tab = tab;
        app.status_ticks = 3;
        app.handle_key(e);
        const auto files = files_in(home.path());
        ASSERT_EQ(files.size(), 2u);
        const std::string csv = files[0].filename().string(), json = files[1].filename().string();
        EXPECT_EQ(app.status_message, "Exported 2 connections to " + files[1].string() + " + .csv");
        EXPECT_EQ(app.status_ticks, 0u);
        EXPECT_TRUE(csv.starts_with("lumacord_connections_") && csv.ends_with(".csv")) << csv;
        EXPECT_EQ(csv.size(), std::string("lumacord_connections_20260101_120000.csv").size()) << csv;
        EXPECT_EQ(json.substr(0, json.size() - 5), csv.substr(0, csv.size() - 4));
        const std::string lines = read_text(files[0]);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
    }
}

TEST(ExportKey, WithoutHomeIntoTheWorkingDirectory) {
    TempDir work;
    ScopedEnv env;
    env.set("HOME", std::nullopt);
    const fs::path before = fs::current_path();
    fs::current_path(work.path());
    App app = App::for_tests();
    app.current_tab = Tab::Connections;
    app.handle_key(tui::KeyEvent{tui::KeyCode::Char(U'e')});
    const auto files = files_in(work.path());
    fs::current_path(before);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(app.status_message, "Exported 0 connections to ./" + files[1].filename().string() + " + .csv");
    EXPECT_EQ(read_text(files[1]), "[]");
}

}  // namespace
}  // namespace lumacord
