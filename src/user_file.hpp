// Every file the program opens by name goes through here: the one system error text, an owned
// descriptor, reading a file that must be a regular file, creating a file that must be new, and
// writing a whole text with every write and the close checked. Opens are non-blocking and followed
// by fstat, so a FIFO or a device planted at a name is an error and never blocks or floods the run
// loop.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.hpp"

namespace lumacord {

// One owned file descriptor, closed when the owner goes; false when it holds none (-1).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    // Hands the descriptor over to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// "{text} (os error {n})", the system's text for errno value `err`.
std::string os_error_text(int err);

// Writes all `size` bytes to `fd`, retrying interrupted and partial writes. Gives 0, or the errno
// of the write that failed (EIO for a write that takes nothing, which would otherwise repeat
// forever).
int write_all(int fd, const void* data, std::size_t size);

// Opens a new file at `path` for writing (0666 before the umask). A name that exists, whatever it
// is, or a path ending in a symbolic link is an error, never a write through it: the directory may
// belong to someone else. The error is os_error_text of the failure.
Result<int> create_new_file(const std::string& path);

// Opens `path` for reading when it is a regular file (links are followed). A FIFO, a device or a
// directory is the error "not a regular file"; others are os_error_text of the failure, and
// `err`, when given, receives the errno (0 for "not a regular file").
Result<int> open_regular_file(const std::string& path, int* err = nullptr);

// Why read_regular_file gave no text.
enum class ReadFailure { Missing, NotRegular, TooLarge, Failed };
struct ReadError {
    ReadFailure kind;
    std::string text;
};
// What a read by name accepts. Kernel attributes (sysfs, procfs) sit where no user can plant
// anything, so they are opened as they are; everything else must be a regular file.
enum class FileKind { Regular, KernelAttribute };
// A file whole, at most `max_bytes` of it: a longer file is refused, not cut.
std::variant<std::string, ReadError> read_whole_file(const std::string& path, std::size_t max_bytes,
                                                     FileKind kind = FileKind::Regular);

// Exports and incident bundles never replace one another: a name that is taken moves on to the
// next number. The n-th name (from 1) for `stem`: stem itself, then stem-2, stem-3 …
std::string numbered_name(std::string_view stem, int n);
inline constexpr int MAX_NUMBERED_NAMES = 1000;

struct NewFile {
    std::string path;
    UniqueFd fd;
};
// New files `stem` + each of `extensions`, all with the same number (stem.json and stem.csv, else
// stem-2.json and stem-2.csv …): the first number for which every one of the names is free, each
// made as create_new_file makes it. The error is "{path}: {reason}" for the file that could not
// be made; nothing made is left behind then.
Result<std::vector<NewFile>> create_numbered_files(std::string_view stem,
                                                   std::initializer_list<std::string_view> extensions);

// The same as create_new_file for `name` inside the directory open on `dir_fd`.
Result<int> create_new_file_at(int dir_fd, const std::string& name);

// Writes `text` to `fd` and closes it, also after a failed write. The close decides too: it can
// report what a write did not (NFS, quotas). The error is os_error_text of the first failure.
Result<void> write_and_close(int fd, std::string_view text);

}  // namespace lumacord
