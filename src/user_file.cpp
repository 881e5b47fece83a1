/*
 * Opens, creates, reads and writes files, turning each failed system call into a Result or
 * ReadError with the system's own text. Opens of ordinary files pass through a check of the opened
 * descriptor itself, so the answer is about the file actually held and not about whatever the name
 * points to a moment later. Descriptors are plain ints that the receiver must close, except in
 * create_numbered_files, which wraps them in UniqueFd. Errno is copied before any call that could
 * change it.
 */
#include "user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lumacord {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r: the text may or may not land in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    // The text may point into buf, so it has to be formatted into a string of its own before this
    // function returns.
    return fmt::format("{} (os error {})", text, err);
}

int write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // Each round resumes where the last one stopped: if 4 of 10 bytes were taken, the next
        // write starts at offset 4 with 6 left.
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

namespace {

constexpr const char* NOT_REGULAR = "not a regular file";

// Keeps `fd` when it is a regular file; closes it otherwise.
Result<int> regular_only(int fd, int* err) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may set errno itself.
        const int e = errno;
        ::close(fd);
        if (err) *err = e;
        return fail(os_error_text(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // Zero marks the one failure that has no errno; read_whole_file turns it into
        // ReadFailure::NotRegular.
        if (err) *err = 0;
        return fail(NOT_REGULAR);
    }
    return fd;
}

// errno survives for the caller of a failed open (EEXIST decides a retry).
Result<int> opened(int fd, int* err) {
    if (fd < 0) {
        const int e = errno;
        if (err) *err = e;
        Result<int> failed = fail(os_error_text(e));
        errno = e;
        return failed;
    }
    return regular_only(fd, err);
}

// Has no fstat check, unlike opened; read_whole_file comes here only for
// FileKind::KernelAttribute.
Result<int> open_kernel_file(const std::string& path, int* err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (err) *err = errno;
    return fail(os_error_text(errno));
}

// O_CREAT with O_EXCL makes the existence test and the creation one atomic step, so two processes
// cannot both create the same name. O_CLOEXEC keeps the descriptor out of programs started later.
constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

Result<int> create_new_file(const std::string& path) { return opened(::open(path.c_str(), CREATE_FLAGS, 0666), nullptr); }

Result<int> create_new_file_at(int dir_fd, const std::string& name) {
    return opened(::openat(dir_fd, name.c_str(), CREATE_FLAGS, 0666), nullptr);
}

std::string numbered_name(std::string_view stem, int n) {
    return n <= 1 ? std::string(stem) : fmt::format("{}-{}", stem, n);
}

Result<std::vector<NewFile>> create_numbered_files(std::string_view stem,
                                                   std::initializer_list<std::string_view> extensions) {
    std::string last;
    for (int n = 1; n <= MAX_NUMBERED_NAMES; ++n) {
        const std::string numbered = numbered_name(stem, n);
        std::vector<NewFile> made;
        // Set only by EEXIST, the one failure that moves on to the next number. Any other, such as
        // a missing directory, would repeat for every number and so ends the search at once.
        int taken = 0;
        std::string failed;
        for (const std::string_view extension : extensions) {
            std::string path = numbered + std::string(extension);
            const int fd = ::open(path.c_str(), CREATE_FLAGS, 0666);
            if (fd < 0) {
                const int err = errno;
                if (err == EEXIST) taken = err;
                else failed = fmt::format("{}: {}", path, os_error_text(err));
                last = fmt::format("{}: {}", path, os_error_text(err));
                break;
            }
            auto regular = regular_only(fd, nullptr);
            if (!regular) {
                ::unlink(path.c_str());
                failed = fmt::format("{}: {}", path, regular.error());
                break;
            }
            // From here the UniqueFd closes the descriptor, also when this number is given up and
            // `made` goes out of scope.
            made.push_back(NewFile{std::move(path), UniqueFd(*regular)});
        }
        if (made.size() == extensions.size()) return made;
        // A partial set is removed before the next try: if stem.json was made but stem.csv exists,
        // stem.json goes and both are tried as stem-2.
        for (const NewFile& file : made) ::unlink(file.path.c_str());
        if (!taken) return fail(failed);
    }
    // Reached after MAX_NUMBERED_NAMES taken numbers; the error names the last file refused.
    return fail(last);
}

Result<int> open_regular_file(const std::string& path, int* err) {
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one, for ever.
    return opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), err);
}

std::variant<std::string, ReadError> read_whole_file(const std::string& path, std::size_t max_bytes, FileKind kind) {
    int err = 0;
    const auto fd = kind == FileKind::Regular ? open_regular_file(path, &err) : open_kernel_file(path, &err);
    if (!fd) {
        const ReadFailure kind = err == 0        ? ReadFailure::NotRegular
                                 : err == ENOENT ? ReadFailure::Missing
                                                 : ReadFailure::Failed;
        return ReadError{kind, fd.error()};
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(*fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(*fd);
            return ReadError{ReadFailure::Failed, os_error_text(e)};
        }
        if (n == 0) break;
        // The limit is checked before the text grows: a huge file costs at most max_bytes + one chunk.
        if (static_cast<std::size_t>(n) > max_bytes - std::min(max_bytes, text.size())) {
            ::close(*fd);
            // A text of exactly max_bytes still passes: with a limit of 100 and 90 bytes held, a
            // chunk of 10 is appended and one of 11 ends here.
            return ReadError{ReadFailure::TooLarge, fmt::format("larger than {} bytes", max_bytes)};
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(*fd);
    return text;
}

Result<void> write_and_close(int fd, std::string_view text) {
    const int write_error = write_all(fd, text.data(), text.size());
    const int closed = ::close(fd);
    // Read straight after close, before anything can overwrite it; it means something only when
    // close failed. A write error is reported ahead of it.
    const int close_error = errno;
    if (write_error != 0) return fail(os_error_text(write_error));
    if (closed != 0) return fail(os_error_text(close_error));
    return {};
}

}  // namespace lumacord
