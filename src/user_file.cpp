#include "user_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lumacord {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r: the text may or may not land in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

int write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

Result<int> create_new_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    return fd;
}

Result<void> write_and_close(int fd, std::string_view text) {
    const int write_error = write_all(fd, text.data(), text.size());
    const int closed = ::close(fd);
    const int close_error = errno;
    if (write_error != 0) return fail(os_error_text(write_error));
    if (closed != 0) return fail(os_error_text(close_error));
    return {};
}

}  // namespace lumacord
