#include "user_file.hpp"

#include <fcntl.h>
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
