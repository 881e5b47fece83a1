#include "user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace lumacord;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UserFile, WritesANewFileWhole) {
    char tmpl[] = "/tmp/lumacord-userfile-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const auto path = dir / "out.txt";
    auto fd = create_new_file(path.string());
    ASSERT_TRUE(fd) << fd.error();
    const std::string text(200'000, 'x');
    ASSERT_TRUE(write_and_close(*fd, text));
    EXPECT_EQ(read_file(path), text);

    // The second creation of the same name is refused; the file keeps its text.
    auto again = create_new_file(path.string());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file(path), text);
    fs::remove_all(dir);
}

TEST(UserFile, AFullDiskIsAnErrorAndTheDescriptorIsClosed) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = write_and_close(fd, "abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No space left on device (os error 28)");
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace

// Every export takes the first number for which all of its names are free, whatever holds a taken
// name (a file, a link, a FIFO): nothing is written through it or left half made.
TEST(UserFile, NumberedFilesMoveOnPastTakenNames) {
    char tmpl[] = "/tmp/lumacord-userfile-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const std::string stem = (dir / "export").string();
    EXPECT_EQ(numbered_name(stem, 1), stem);
    EXPECT_EQ(numbered_name(stem, 3), stem + "-3");

    std::ofstream(stem + ".json") << "old";                       // 1: the JSON name taken
    fs::create_symlink(dir / "elsewhere", stem + "-2.csv");      // 2: the CSV name a dangling link
    ASSERT_EQ(::mkfifo((stem + "-3.json").c_str(), 0600), 0);    // 3: a FIFO
    auto files = create_numbered_files(stem, {".json", ".csv"});
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].path, stem + "-4.json");
    EXPECT_EQ((*files)[1].path, stem + "-4.csv");
    EXPECT_TRUE((*files)[0].fd && (*files)[1].fd);
    EXPECT_EQ(read_file(stem + ".json"), "old");
    EXPECT_FALSE(fs::exists(stem + ".csv"));      // made for number 1, removed when its twin was taken
    EXPECT_FALSE(fs::exists(stem + "-2.json"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));  // never created through the link

    auto failed = create_numbered_files((dir / "missing" / "export").string(), {".pcap"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (dir / "missing" / "export.pcap").string() + ": No such file or directory (os error 2)");
    fs::remove_all(dir);
}
