/*
 * Checks how the settings record travels between memory and its TOML file, and where that file is
 * looked for. Loading either gives a complete record or falls back to the defaults as a whole, and
 * load_checked_from adds a reason when a file is there but cannot be used. Saving has to leave the
 * old file whole when it fails, follow links, keep owner and mode, and leave no temporary file
 * behind. Most tests compare whole records, built by changing a default one through with(). Some
 * behave differently as root, so they look at the effective user first.
 */
#include "config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "collectors/command.hpp"
#include "as_normal_user.hpp"
#include "scoped_env.hpp"

namespace lumacord {
namespace {

using testing::as_normal_user;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_fixture;
using testing::read_text;
using testing::write_text;

// The file exists just for the call: the record is complete before the temporary directory is
// destroyed on return, so nothing in it may refer back to the file.
LumacordConfig load_text(const std::string& text) {
    TempDir dir;
    write_text(dir.path() / "config.toml", text);
    return LumacordConfig::load_from(dir.path() / "config.toml");
}

LumacordConfig with(const std::function<void(LumacordConfig&)>& change) {
    LumacordConfig c;
    change(c);
    return c;
}

struct LoadCase {
    const char* name;
    std::string text;
    LumacordConfig expected;
};

TEST(ConfigLoad, TextsGiveRecords) {
    const LumacordConfig defaults;
    // Out-of-range refresh rates are moved to the nearer end of 100 to 5000, so 0 gives 100 and
    // 60000 gives 5000, while 0x3E9 is 3 * 256 + 14 * 16 + 9 = 1001. Of the text values, empty
    // names go back to their defaults, but a single blank or an unknown theme is kept. A short
    // alerts array fills the fields from the front: [1, 2] leaves the window at 30.
    const std::vector<LoadCase> cases = {
        {"empty file", "", defaults},
        {"every key",
         "default_tab = \"Processes\"\nrefresh_rate_ms = 250\ncapture_interface = \"eth1\"\nshow_geo = false\n"
         "timeline_window = \"1h\"\npacket_follow = false\nbpf_filter = \"tcp port 443\"\n"
         "geoip_db = \"/g/city.mmdb\"\ngeoip_asn_db = \"/g/asn.mmdb\"\ninsights_enabled = true\n"
         "insights_model = \"qwen\"\ninsights_endpoint = \"http://127.0.0.1:11434\"\ntheme = \"nord\"\n"
         "[alerts]\nbandwidth_threshold = 5\nport_scan_threshold = 6\nport_scan_window_secs = 7\n",
         with([](auto& c) {
             c.default_tab = "Processes";
             c.refresh_rate_ms = 250;
             c.capture_interface = "eth1";
             c.show_geo = false;
             c.timeline_window = "1h";
             c.packet_follow = false;
             c.bpf_filter = "tcp port 443";
             c.geoip_db = "/g/city.mmdb";
             c.geoip_asn_db = "/g/asn.mmdb";
             c.insights_enabled = true;
             c.insights_model = "qwen";
             c.insights_endpoint = "http://127.0.0.1:11434";
             c.theme = "nord";
             // The order is bandwidth_threshold, port_scan_threshold, port_scan_window_secs, the
             // same order in which the array form of alerts is read.
             c.alerts = {5, 6, 7};
         })},
        {"refresh below range", "refresh_rate_ms = 0\n", with([](auto& c) { c.refresh_rate_ms = 100; })},
        {"refresh above range", "refresh_rate_ms = 60000\n", with([](auto& c) { c.refresh_rate_ms = 5000; })},
        {"integer with underscores", "refresh_rate_ms = 1_500\n", with([](auto& c) { c.refresh_rate_ms = 1500; })},
        {"hex integer", "refresh_rate_ms = 0x3E9\n", with([](auto& c) { c.refresh_rate_ms = 1001; })},
        {"largest TOML integer", "[alerts]\nbandwidth_threshold = 9223372036854775807\n",
         with([](auto& c) { c.alerts.bandwidth_threshold = 9223372036854775807u; })},
        {"empty names refilled",
         "theme = \"\"\ndefault_tab = \"\"\ntimeline_window = \"\"\ninsights_model = \"\"\ninsights_endpoint = \"\"\n"
         "show_geo = false\n",
         with([](auto& c) { c.show_geo = false; })},
        {"blank text kept", "insights_model = \" \"\n", with([](auto& c) { c.insights_model = " "; })},
        {"names keep their case", "theme = \"Nord\"\n", with([](auto& c) { c.theme = "Nord"; })},
        {"unknown theme kept", "theme = \"sepia\"\n", with([](auto& c) { c.theme = "sepia"; })},
        {"alerts partly given", "[alerts]\nport_scan_threshold = 5\n", with([](auto& c) { c.alerts.port_scan_threshold = 5; })},
        {"alerts inline", "alerts = { port_scan_window_secs = 9 }\n",
         with([](auto& c) { c.alerts.port_scan_window_secs = 9; })},
        {"alerts as short array", "alerts = [1, 2]\n", with([](auto& c) { c.alerts = {1, 2, 30}; })},
        {"alerts array extra ignored", "alerts = [1, 2, 3, \"x\", 1.5]\n", with([](auto& c) { c.alerts = {1, 2, 3}; })},
        {"unknown keys ignored",
         "Theme = \"nord\"\nTHEME = 1\nfuture = [1, { a = 2 }]\ntheme = \"ocean\"\n[alerts]\nextra = \"x\"\n[other]\nk = 1\n",
         with([](auto& c) { c.theme = "ocean"; })},
        {"comments and strings", "# hand edited\ntheme = 'ocean' # literal\nbpf_filter = \"\"\"\nudp\"\"\"\n",
         with([](auto& c) {
             c.theme = "ocean";
             // TOML drops a line end that follows the opening triple quotes directly, so the value
             // starts at the u.
             c.bpf_filter = "udp";
         })},
        {"escapes decoded", "bpf_filter = \"a\\\"b\\\\c\\u00e9\"\n", with([](auto& c) { c.bpf_filter = "a\"b\\c\u00e9"; })},
    };
    for (const auto& c : cases) EXPECT_EQ(load_text(c.text), c.expected) << c.name;
}

// One bad value anywhere drops the whole file, so the theme written beside it is lost too.
TEST(ConfigLoad, AnyWrongTypeOrSyntaxErrorGivesAllDefaults) {
    // Wrong types are not converted: 1000.0 is no integer and 1 is no boolean. A negative refresh
    // rate is an error, unlike 0, which is raised to the lowest allowed rate. 9223372036854775808
    // is one more than a signed 64-bit integer holds, so it already fails as syntax.
    const std::vector<std::string> bad = {
        "default_tab = 1",           "refresh_rate_ms = \"1000\"", "refresh_rate_ms = -5",
        "refresh_rate_ms = 1000.0",  "capture_interface = []",     "show_geo = \"true\"",
        "show_geo = 1",              "timeline_window = {}",       "packet_follow = 0",
        "bpf_filter = 1979-05-27",   "geoip_db = false",           "geoip_asn_db = [\"a\"]",
        "alerts = \"x\"",            "alerts = 5",                 "alerts = [1.5]",
        "alerts = [-1]",             "alerts = { bandwidth_threshold = -1 }",
        "alerts = { port_scan_threshold = \"5\" }",                "alerts = { port_scan_window_secs = 2.0 }",
        "insights_enabled = \"yes\"", "insights_model = 3",        "insights_endpoint = true",
        "theme = [\"nord\"]",
        // syntax errors
        "theme = \"dark\"\ntheme = \"nord\"", "theme = nord", "refresh_rate_ms = 9223372036854775808",
        "[alerts", "theme = \"unterminated",
    };
    for (const auto& line : bad) {
        // The valid dracula line comes first in each text. If a bad line were just skipped, the
        // result would carry that theme and differ from the defaults.
        EXPECT_EQ(load_text("theme = \"dracula\"\n" + line + "\n"), LumacordConfig{}) << line;
    }
}

TEST(ConfigLoad, UnreadableFilesGiveDefaults) {
    TempDir dir;
    EXPECT_EQ(LumacordConfig::load_from(dir.path() / "missing.toml"), LumacordConfig{});
    EXPECT_EQ(LumacordConfig::load_from(dir.path()), LumacordConfig{});  // a directory
    // Bytes that are not UTF-8, even inside a comment.
    EXPECT_EQ(load_text("theme = \"nord\"\n# \xff\xfe\n"), LumacordConfig{});
}

// Holds text that is hard to escape and numbers at the ends of their ranges. Each value has to be
// one that loading keeps as it is, or the round trip would compare unequal for the wrong reason.
LumacordConfig awkward_record() {
    return with([](auto& c) {
        c.default_tab = "timeline";
        c.refresh_rate_ms = 5000;
        c.capture_interface = "wlp2s0";
        c.show_geo = false;
        // Quotes, the backslash, line ends and control characters have to be escaped in the
        // written file. The blank after \x7f is needed in the source: a hex escape takes in all
        // hex digits that follow, so without the blank it would swallow the e of "end".
        c.bpf_filter = "host \"a\" and not port 22 \\ \t\n\r\x01\x1f\x7f end";
        c.geoip_db = "/home/ünï/Города/city.mmdb";
        c.geoip_asn_db = "emoji \U0001F600 and \u2028 line separator";
        c.insights_enabled = true;
        c.insights_model = " ";
        c.insights_endpoint = "it's 'quoted'";
        c.theme = "Solarized";
        // The middle value is 2 to the power of 63 minus 1, the largest number that a signed
        // 64-bit TOML integer can hold.
        c.alerts = {0, 9223372036854775807u, 1};
    });
}

TEST(ConfigSave, RoundTripKeepsTheRecord) {
    TempDir dir;
    const auto path = dir.path() / "config.toml";
    for (const auto& record : {LumacordConfig{}, awkward_record()}) {
        ASSERT_TRUE(record.save_to(path).ok());
        EXPECT_EQ(LumacordConfig::load_from(path), record);
    }
    // Values that normalize repairs come back repaired.
    auto repaired = with([](auto& c) {
        c.refresh_rate_ms = 7;
        c.theme = "";
    });
    ASSERT_TRUE(repaired.save_to(path).ok());
    // The save wrote 7 and the empty theme without complaint; the repair shows after loading,
    // where 7 becomes 100 and the theme is the default again.
    EXPECT_EQ(LumacordConfig::load_from(path), with([](auto& c) { c.refresh_rate_ms = 100; }));
}

TEST(ConfigSave, DefaultFileMatchesGolden) {
    auto text = serialize_config(LumacordConfig{});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, read_fixture("config-default.toml"));
}

// Python's tomllib is an independent reader: our escaping must hold for it too, not just for toml++.
TEST(ConfigSave, WrittenFileReadsBackInPython) {
    TempDir dir;
    const auto path = dir.path() / "config.toml";
    const auto record = awkward_record();
    ASSERT_TRUE(record.save_to(path).ok());
    // The path is passed as an argument and not pasted into the script, so it needs no quoting.
    // Python opens the file as binary because tomllib.load accepts no text file, and JSON carries
    // the values back.
    auto run = collectors::command::run(
        {"python3", "-c",
         "import json, sys, tomllib\n"
         "with open(sys.argv[1], 'rb') as f: print(json.dumps(tomllib.load(f)))\n",
         path.string()},
        {.timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->success()) << run->stderr_text;
    const auto doc = nlohmann::json::parse(run->stdout_text);
    // Thirteen plain keys and the alerts table. A setting added to the written file has to raise
    // this number and get its own comparison below.
    EXPECT_EQ(doc.size(), 14u);
    EXPECT_EQ(doc["default_tab"], record.default_tab);
    EXPECT_EQ(doc["refresh_rate_ms"], record.refresh_rate_ms);
    EXPECT_EQ(doc["capture_interface"], record.capture_interface);
    EXPECT_EQ(doc["show_geo"], record.show_geo);
    EXPECT_EQ(doc["timeline_window"], record.timeline_window);
    EXPECT_EQ(doc["packet_follow"], record.packet_follow);
    EXPECT_EQ(doc["bpf_filter"], record.bpf_filter);
    EXPECT_EQ(doc["geoip_db"], record.geoip_db);
    EXPECT_EQ(doc["geoip_asn_db"], record.geoip_asn_db);
    EXPECT_EQ(doc["insights_enabled"], record.insights_enabled);
    EXPECT_EQ(doc["insights_model"], record.insights_model);
    EXPECT_EQ(doc["insights_endpoint"], record.insights_endpoint);
    EXPECT_EQ(doc["theme"], record.theme);
    EXPECT_EQ(doc["alerts"], (nlohmann::json{{"bandwidth_threshold", 0},
                                             {"port_scan_threshold", 9223372036854775807u},
                                             {"port_scan_window_secs", 1}}));
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

TEST(ConfigSave, CreatesMissingDirectoriesFromXdgConfigHome) {
    TempDir tmp;
    ScopedEnv env;
    // Neither a nor b exists yet, so the save has to create both of them and the lumacord
    // directory inside.
    env.set("XDG_CONFIG_HOME", (tmp.path() / "a" / "b").string());
    ASSERT_TRUE(LumacordConfig{}.save().ok());
    EXPECT_EQ(read_text(tmp.path() / "a/b/lumacord/config.toml"), read_fixture("config-default.toml"));
    EXPECT_THAT(names_in(tmp.path() / "a/b/lumacord"), ::testing::ElementsAre("config.toml"));
}

TEST(ConfigSave, UnwritableValueLeavesOldFileWhole) {
    TempDir dir;
    const auto path = dir.path() / "config.toml";
    write_text(path, "theme = \"nord\"\n");
    // The field is unsigned and can hold 18446744073709551615, but a TOML integer ends at
    // 9223372036854775807. The save has to refuse it and name the key, since a cut or wrapped
    // number would load as another setting.
    auto too_big = with([](auto& c) { c.alerts.bandwidth_threshold = 18446744073709551615u; });
    auto saved = too_big.save_to(path);
    ASSERT_FALSE(saved.ok());
    EXPECT_THAT(saved.error(), ::testing::HasSubstr("bandwidth_threshold"));
    // The byte 0xff is not UTF-8, so a file written with it could not be loaded again.
    auto broken = with([](auto& c) { c.theme = "\xff"; });
    EXPECT_FALSE(broken.save_to(path).ok());
    EXPECT_EQ(read_text(path), "theme = \"nord\"\n");
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("config.toml"));
}

TEST(ConfigSave, FilesystemErrorsCarryTheSystemText) {
    TempDir dir;
    // A path that goes through this regular file cannot be created, and the system reports that as
    // "Not a directory".
    write_text(dir.path() / "plain", "x");
    // A directory that cannot be created (its parent is a file).
    auto saved = LumacordConfig{}.save_to(dir.path() / "plain" / "lumacord" / "config.toml");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Not a directory");
    // A target that is a directory: the rename fails and the temporary file is removed.
    std::filesystem::create_directories(dir.path() / "d" / "config.toml" / "inside");
    saved = LumacordConfig{}.save_to(dir.path() / "d" / "config.toml");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), (dir.path() / "d" / "config.toml").string() + " is not a regular file");
    EXPECT_THAT(names_in(dir.path() / "d"), ::testing::ElementsAre("config.toml"));
}

TEST(ConfigSave, KeepsPermissionsOfTheOldFile) {
    TempDir dir;
    const auto path = dir.path() / "config.toml";
    write_text(path, "");
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(LumacordConfig{}.save_to(path).ok());
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A config.toml linked into a dotfiles repository: the save replaces the file the link leads to,
// in that file's directory, and the link stays. The file keeps its owner, group and mode, also
// when root saves a user's file.
TEST(ConfigSave, ThroughALinkKeepsTheLinkOwnerAndMode) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "dotfiles" / "lumacord");
    std::filesystem::create_directories(dir.path() / "config" / "lumacord");
    const auto target = dir.path() / "dotfiles" / "lumacord" / "config.toml";
    const auto link = dir.path() / "config" / "lumacord" / "config.toml";
    write_text(target, "theme = \"nord\"\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    // Giving a file to another user takes root, so the ownership checks are left out otherwise.
    // User and group ids differ so that mixing them up would show.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
    }
    // Relative, and through a second link, as dotfile managers make them.
    std::filesystem::create_symlink("../../dotfiles/lumacord/hop", link);
    // The chain is link, then hop, then config.toml. Each relative target is resolved from the
    // directory that holds the link, so the first one leads from config/lumacord over to
    // dotfiles/lumacord. Following just one step would replace hop instead of the file.
    std::filesystem::create_symlink("config.toml", dir.path() / "dotfiles" / "lumacord" / "hop");

    const auto record = with([](auto& c) { c.theme = "light"; });
    ASSERT_TRUE(record.save_to(link).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "../../dotfiles/lumacord/hop");
    EXPECT_EQ(LumacordConfig::load_from(target), record);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions together with setuid,
    // setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    // No temporary file is left in either directory.
    EXPECT_THAT(names_in(dir.path() / "dotfiles" / "lumacord"), ::testing::ElementsAre("config.toml", "hop"));
    EXPECT_THAT(names_in(dir.path() / "config" / "lumacord"), ::testing::ElementsAre("config.toml"));
}

// Measured: as root and as a normal user, a config.toml its owner made read-only (0444) got
// "✓ Saved" and was replaced, comment and theme gone. A file the mode says the user may not write
// is refused, named in the error, and left as it was; root judges by the owner's write bit.
TEST(ConfigSave, AReadOnlyFileIsRefusedAndKept) {
    TempDir dir;
    const auto path = dir.path() / "config.toml";
    const std::string mine = "# mine\ntheme = \"nord\"\n";
    const auto record = with([](auto& c) { c.theme = "light"; });
    for (const bool other_owner : {false, true}) {
        SCOPED_TRACE(other_owner);
        write_text(path, mine);
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        if (other_owner && ::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
        }
        const auto saved = record.save_to(path);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), path.string() + " is read-only, not replaced");
        EXPECT_EQ(read_text(path), mine);
        EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("config.toml"));
        // The file has to go before the next round: a normal user could not open it for writing
        // again at mode 0444. Deleting needs write permission on the directory, not on the file.
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

// The same cases as a normal user, who can rename over a file it may not write: measured, a 000
// file loaded silently as the defaults and the save then replaced the user's settings; a writable
// file in a read-only directory failed with "Permission denied" from the temporary file.
TEST(ConfigSave, AsANormalUser) {
    TempDir tmp;
    const auto dir = tmp.path() / "home";
    std::filesystem::create_directories(dir / "ro");
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // The temporary directory belongs to root here, so other users need the right to pass
        // through it to reach home.
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
        for (const auto& d : {dir, dir / "ro"}) ASSERT_EQ(::chown(d.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const auto record = with([](auto& c) { c.theme = "light"; });
    // The callback makes no checks of its own. It collects what happened as text, and one
    // comparison after it returns judges all steps together.
    const std::string report = as_normal_user([&]() -> std::string {
        std::string out;
        const std::string mine = "# mine\ntheme = \"nord\"\n";
        // 0444 and 000 in a directory the user owns: refused, kept; the 000 one also says at load
        // that it was not read.
        for (const mode_t mode : {0444, 0000}) {
            const auto path = dir / fmt::format("{:o}.toml", mode);
            write_text(path, mine);
            ::chmod(path.c_str(), mode);
            const auto loaded = LumacordConfig::load_checked_from(path);
            out += fmt::format("{:o} load: {}\n", mode, loaded.problem.value_or("read, theme " + loaded.config.theme));
            const auto saved = record.save_to(path);
            out += fmt::format("{:o} save: {}\n", mode, saved.ok() ? "saved" : saved.error());
            ::chmod(path.c_str(), 0600);
            // The mode was set back to 0600 just before, because at mode 000 the owner could not
            // read the file to compare it.
            out += fmt::format("{:o} kept: {}\n", mode, read_text(path) == mine);
        }
        // A writable file in a read-only directory: written in place, nothing left beside it.
        const auto in_ro = dir / "ro" / "config.toml";
        // The file is written while the directory still allows new entries. At 0555 no temporary
        // file can be made beside it, so the save has to write into the existing file.
        write_text(in_ro, mine);
        ::chmod((dir / "ro").c_str(), 0555);
        const auto saved = record.save_to(in_ro);
        out += fmt::format("ro dir save: {}\n", saved.ok() ? "saved" : saved.error());
        out += fmt::format("ro dir theme: {}\n", LumacordConfig::load_from(in_ro).theme);
        out += fmt::format("ro dir names: {}\n", fmt::join(names_in(dir / "ro"), " "));
        ::chmod((dir / "ro").c_str(), 0755);
        // By now ro is writable again; without that, a normal user could not delete the file
        // inside it.
        return out;
    });
    const std::string p444 = (dir / "444.toml").string(), p0 = (dir / "0.toml").string();
    EXPECT_EQ(report,
              "444 load: read, theme nord\n"
              "444 save: " + p444 + " is read-only, not replaced\n"
              "444 kept: true\n"
              "0 load: Config not read (Permission denied (os error 13)): defaults in use, " + p0 + "\n"
              "0 save: " + p0 + " is read-only, not replaced\n"
              "0 kept: true\n"
              "ro dir save: saved\n"
              "ro dir theme: light\n"
              "ro dir names: config.toml\n");
}

// A file that is there but cannot be a config gives the defaults and says why; a FIFO must not
// block the start-up (the open would wait for a writer for ever). A missing file stays quiet.
TEST(ConfigLoad, AFileThatIsNoConfigGivesDefaultsAndAReason) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = dir.path() / "big.toml";
    // The theme line is 15 bytes long, so the file is 15 bytes over the limit of 1 MiB.
    write_text(big, "theme = \"nord\"\n" + std::string(1 << 20, '#'));
    const auto just_fits = dir.path() / "fits.toml";
    const std::string fits_head = "theme = \"nord\"\n";
    // The head counts towards the limit, so the file is exactly 1048576 bytes long: 15 for the
    // theme line and 1048561 hashes, which TOML reads as one comment.
    write_text(just_fits, fits_head + std::string((1 << 20) - fits_head.size(), '#'));
    // Reading /dev/zero would never reach an end, so the link has to be refused by the type of
    // what it leads to.
    const auto zero = dir.path() / "zero.toml";
    std::filesystem::create_symlink("/dev/zero", zero);
    // Measured: a link loop at config.toml gave the defaults with no word.
    const auto loop = dir.path() / "loop.toml";
    std::filesystem::create_symlink("loop.toml", loop);

    struct Case {
        std::filesystem::path path;
        // Unset means that loading had nothing to report: the file was read, or it does not exist.
        std::optional<std::string> problem;
        std::string theme;
    };
    const Case cases[] = {
        {fifo, "Config not read (not a regular file): defaults in use, " + fifo.string(), "dark"},
        {zero, "Config not read (not a regular file): defaults in use, " + zero.string(), "dark"},
        {big, "Config not read (larger than 1 MiB): defaults in use, " + big.string(), "dark"},
        {loop, "Config not read (Too many levels of symbolic links (os error 40)): defaults in use, " + loop.string(),
         "dark"},
        {just_fits, std::nullopt, "nord"},
        {dir.path() / "missing.toml", std::nullopt, "dark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto loaded = LumacordConfig::load_checked_from(c.path);
        EXPECT_EQ(loaded.problem, c.problem);
        EXPECT_EQ(loaded.config.theme, c.theme);
    }
}

TEST(ConfigPath, EnvironmentRules) {
    const passwd* pw = ::getpwuid(::getuid());
    // A user without an entry in the password database gives an empty text here, so the expected
    // paths then start at the root.
    const std::string user_home = pw && pw->pw_dir ? pw->pw_dir : "";
    struct Case {
        std::optional<std::string> xdg, home;
        std::string expected;
    };
    // XDG_CONFIG_HOME is used when it is an absolute path; the relative, empty and unset ones lead
    // to .config below HOME. If HOME is empty or unset as well, the home directory from the
    // password database takes over.
    const std::vector<Case> cases = {
        {"/x/conf", "/home/u", "/x/conf/lumacord/config.toml"},
        {"/x/conf/", "/home/u", "/x/conf/lumacord/config.toml"},
        {"relative/conf", "/home/u", "/home/u/.config/lumacord/config.toml"},
        {"", "/home/u", "/home/u/.config/lumacord/config.toml"},
        {std::nullopt, "/home/u", "/home/u/.config/lumacord/config.toml"},
        {std::nullopt, "", user_home + "/.config/lumacord/config.toml"},
        {"", std::nullopt, user_home + "/.config/lumacord/config.toml"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("XDG_CONFIG_HOME", c.xdg).set("HOME", c.home);
        auto path = config_path();
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(path->lexically_normal().string(), c.expected) << c.xdg.value_or("(unset)");
    }
}

TEST(ConfigLoad, ReadsFromConfigPath) {
    TempDir tmp;
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", tmp.path().string());
    std::filesystem::create_directories(tmp.path() / "lumacord");
    write_text(tmp.path() / "lumacord/config.toml", "refresh_rate_ms = 2000\n");
    EXPECT_EQ(LumacordConfig::load().refresh_rate_ms, 2000u);
}

TEST(TabIndexFromName, CaseInsensitiveExactNames) {
    // The position in the tab order is the result, and a name that does not match gives 0, the
    // same as dashboard, so a caller cannot tell the two apart. Blanks are not cut: "stats" gives
    // 4, but " stats" and "stats " give 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {"dashboard", 0}, {"connections", 1}, {"Interfaces", 2}, {"PACKETS", 3}, {"stats", 4},
        {"topology", 5},  {"timeline", 6},    {"Processes", 7},  {"insights", 8}, {" stats", 0},
        {"stats ", 0},    {"", 0},            {"nope", 0},       {"STATS", 4},
        // Full lower-casing turns U+0130 into two code points, so no tab name matches.
        {"\u0130NSIGHTS", 0},
    };
    for (const auto& [name, index] : cases) EXPECT_EQ(tab_index_from_name(name), index) << name;
}

}  // namespace
}  // namespace lumacord
