/*
 * Checks that captures are written as valid pcap files, that an existing path is refused, and that
 * a full disk is reported. Records are made by hand or by dissecting built frames, exported into a
 * temporary directory, then read back as raw bytes or through capinfos and tshark. Write errors
 * are provoked in two ways: a PcapWriter on /dev/full, and a whole export onto a tmpfs too small
 * for it. The tmpfs case needs a private mount namespace and is skipped without one.
 */
#include "collectors/packets/pcap.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "collectors/command.hpp"
#include "frames.hpp"
#include "../../private_mounts.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/lumacord-pcap-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        path = ::mkdtemp(tmpl);
    }
    // Runs on an early return from a failed ASSERT too, so a failing test leaves no files behind.
    ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as empty, the same as one with no content.
Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The caller must make sure that at + 3 is inside the buffer. The top byte is widened to unsigned
// before the shift, because a byte of 0x80 or more shifted by 24 does not fit a signed int.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

PacketRecord with_raw(Bytes raw, std::int64_t ns) {
    PacketRecord r;
    r.raw = std::move(raw);
    r.timestamp_ns = ns;
    return r;
}

}  // namespace

TEST(ExportPcap, WritesHeaderAndRecords) {
    TempDir dir;
    const auto empty = dir.path / "empty.pcap";
    auto n = export_pcap(std::span<const PacketRecord>{}, empty.string());
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 0u);
    // The 24-byte file header, little-endian: magic 0xa1b2c3d4 for microsecond timestamps, version
    // 2.4, zero zone and accuracy, a snapshot length of 65535 and link type 1, Ethernet.
    EXPECT_EQ(file_bytes(empty), bytes({0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0,
                                        1, 0, 0, 0}));

    const std::vector<PacketRecord> records = {
        with_raw(Bytes(60, 0xAB), 2'500'000'000),  // 2.5 s after the epoch
        with_raw({}, 7),                           // nothing to write: skipped, not counted
        with_raw(Bytes(14, 0x01), 0),              // a clock reading out of range
        with_raw(Bytes(3, 0x02), 1'700'000'000'123'456'789),
    };
    const auto path = dir.path / "three.pcap";
    n = export_pcap(records, path.string());
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 3u);
    const Bytes f = file_bytes(path);
    // Each record has a 16-byte header before its data, so the three written ones start at 24, 100
    // and 130. The record without bytes must not leave even a header, or every later offset would
    // shift.
    ASSERT_EQ(f.size(), 24u + 16 + 60 + 16 + 14 + 16 + 3);
    EXPECT_EQ(le32(f, 24), 2u);
    EXPECT_EQ(le32(f, 28), 500'000u);
    // Captured length, then original length; they are equal as the record is written whole.
    EXPECT_EQ(le32(f, 32), 60u);
    EXPECT_EQ(le32(f, 36), 60u);
    EXPECT_EQ(f[40], 0xAB);
    EXPECT_EQ(le32(f, 100), 0u);
    EXPECT_EQ(le32(f, 104), 0u);
    EXPECT_EQ(le32(f, 108), 14u);
    EXPECT_EQ(le32(f, 130), 1'700'000'000u);
    // 123,456,789 ns are cut to 123,456 µs, not rounded up to 123,457.
    EXPECT_EQ(le32(f, 134), 123'456u);
    EXPECT_EQ(le32(f, 138), 3u);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The file gets the usual permissions of a new file: with a mask of 022 the expected mode is
    // 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // The shared records of the store write the same file.
    std::vector<std::shared_ptr<const PacketRecord>> shared;
    for (const auto& r : records) shared.push_back(std::make_shared<const PacketRecord>(r));
    const auto again = dir.path / "shared.pcap";
    ASSERT_TRUE(export_pcap(shared, again.string()));
    EXPECT_EQ(file_bytes(again), f);
}

TEST(ExportPcap, NeverOverwritesAndReportsFailures) {
    TempDir dir;
    const std::vector<PacketRecord> one = {with_raw(Bytes(60, 1), 0)};

    const auto missing = dir.path / "no-such-dir" / "x.pcap";
    auto r = export_pcap(one, missing.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create " + missing.string() + ": No such file or directory (os error 2)");

    const auto existing = dir.path / "existing.pcap";
    { std::ofstream(existing) << "keep me"; }
    r = export_pcap(one, existing.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create " + existing.string() + ": File exists (os error 17)");
    EXPECT_EQ(file_bytes(existing), text("keep me"));

    // A planted link, dangling or not, is never followed.
    const auto target = dir.path / "target";
    const auto link = dir.path / "link.pcap";
    fs::create_symlink(target, link);
    EXPECT_FALSE(export_pcap(one, link.string()));
    // The target did not exist before, so opening through the link with creation would have made
    // it appear here.
    EXPECT_FALSE(fs::exists(target));

    // The device exists already, so the export fails at creation and no write is tried; the
    // full-disk error needs the tests below.
    r = export_pcap(one, "/dev/full");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create /dev/full: File exists (os error 17)");
}

TEST(PcapWriter, FullDiskIsAWriteError) {
    // /dev/full opens normally but fails writes with ENOSPC.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PcapWriter writer(fd);
    ASSERT_TRUE(writer.write_header());  // buffered so far
    ASSERT_TRUE(writer.write_record(with_raw(Bytes(60, 1), 0)));
    // The header and the 60-byte record were accepted although nothing could be stored, so the
    // error shows up only here. A caller that ignores the result of flush would take the capture
    // for complete.
    auto flushed = writer.flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), "Write error: No space left on device (os error 28)");

    // A record larger than the buffer reaches the disk while it is written.
    PcapWriter big(fd);
    // No flush follows: the error has to come from write_record itself.
    auto r = big.write_record(with_raw(Bytes(70'000, 1), 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Write error: No space left on device (os error 28)");
    ::close(fd);
}

// A disk that fills during the export: the error is reported and no truncated capture is left under
// the name the user asked for.
TEST(ExportPcap, AFullDiskLeavesNoPartialFile) {
    TempDir dir;
    const auto mount_point = dir.path / "mnt";
    fs::create_directory(mount_point);
    // With headers this is 24 + 400 * 1516 = 606,424 bytes against a 262,144-byte tmpfs, so the
    // disk fills partway through the records.
    const std::vector<PacketRecord> many(400, with_raw(Bytes(1500, 1), 0));  // about 600 KB
    const auto report = lumacord::testing::in_private_mounts([&]() -> std::string {
        // A failed mount is returned as a report, so it fails the comparison below; only a missing
        // report skips the test.
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) return "mount failed";
        const auto path = mount_point / "capture.pcap";
        const auto r = export_pcap(many, path.string());
        // The path is checked inside the callback, where the tmpfs is mounted; the result and the
        // file's fate go back as one text.
        return (r ? std::string("written") : r.error()) + (fs::exists(path) ? " | kept" : " | gone");
    });
    if (!report) GTEST_SKIP() << "no mount namespace: the tmpfs case needs root";
    EXPECT_EQ(*report, "Write error: No space left on device (os error 28) | gone");
}

// Other tools read what we write: same packet count and the same bytes.
TEST(ExportPcap, TsharkAndCapinfosReadTheFile) {
    PacketCounter counter;
    const auto dns = quiet_resolver();
    std::vector<PacketRecord> records;
    // The order matters, as the checks at the end expect DNS in the first line and ARP in the
    // fourth. The frames built here are 68, 54, 79 and 42 bytes long.
    const Bytes frames_in[] = {
        ethernet(0x0800, ipv4(17, udp(40000, 53, dns_query(0x1234, {"host", "lab"}, 1)))),
        ethernet(0x0800, ipv4(6, tcp(40000, 80, SYN))),
        ethernet(0x86DD, ipv6(6, tcp(40000, 443, ACK, text("hello")))),
        ethernet(0x0806, arp(1, mac_a, host_a, Mac{}, host_b)),
    };
    std::size_t total = 0;
    for (const auto& f : frames_in) {
        auto rec = dissect_frame(f, f.size(), counter, dns);
        ASSERT_TRUE(rec);
        // Added up before the record is moved into the vector on the next line.
        total += rec->raw.size();
        records.push_back(std::move(*rec));
    }
    TempDir dir;
    const auto path = (dir.path / "capture.pcap").string();
    ASSERT_TRUE(export_pcap(records, path));

    using lumacord::collectors::command::run;
    // -M prints exact numbers instead of rounded units, -c asks for the packet count and -d for
    // the total packet bytes, which leave out the pcap headers.
    auto info = run({"capinfos", "-M", "-c", "-d", path});
    ASSERT_TRUE(info) << info.error();
    EXPECT_NE(info->stdout_text.find("Number of packets:   4"), std::string::npos) << info->stdout_text;
    EXPECT_NE(info->stdout_text.find("Data size:           " + std::to_string(total) + " bytes"), std::string::npos)
        << info->stdout_text;

    auto shark = run({"tshark", "-r", path, "-T", "fields", "-e", "frame.len", "-e", "_ws.col.Protocol"});
    ASSERT_TRUE(shark) << shark.error();
    EXPECT_EQ(shark->exit_code, 0) << shark->stderr_text;
    const auto lines = lumacord::collectors::command::split_lines(shark->stdout_text);
    // Must stop the test on failure, since the lines are indexed below.
    ASSERT_EQ(lines.size(), 4u) << shark->stdout_text;
    // The fields are separated by a tab, so the text before the first one is frame.len.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, lines[i].find('\t')), std::to_string(records[i].raw.size()));
    EXPECT_NE(lines[0].find("DNS"), std::string::npos);
    EXPECT_NE(lines[3].find("ARP"), std::string::npos);
}
