// Files written for the user (exports, captures, bundles): the one system error text, creating a
// file that must be new, and writing a whole text with every write and the close checked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.hpp"

namespace lumacord {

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

// Writes `text` to `fd` and closes it, also after a failed write. The close decides too: it can
// report what a write did not (NFS, quotas). The error is os_error_text of the first failure.
Result<void> write_and_close(int fd, std::string_view text);

}  // namespace lumacord
