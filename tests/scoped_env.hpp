// Test helpers: a temporary directory removed afterwards, and environment variables put back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumacord::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumacord-test-XXXXXX").string();
        // mkdtemp creates the directory and writes the chosen name over the six X's in the
        // string's own buffer, so path_ can be taken from pattern only afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would name the same directory, and whichever object went first would delete it under
    // the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets or unsets variables for one test and restores the previous values when it ends.
class ScopedEnv {
public:
    ScopedEnv& set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        // The old value is copied before apply runs, since setenv may invalidate the pointer from
        // getenv; nullopt records that the variable was unset.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
        return *this;
    }
    ~ScopedEnv() {
        // Newest first, so the original value wins: if X goes from "a" to "b" to "c", saved_ holds
        // "a", "b", and undoing applies "b", then "a".
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#ifdef LUMACORD_FIXTURES
// A file of tests/fixtures whole.
inline std::string read_fixture(const std::string& name) { return read_text(std::filesystem::path(LUMACORD_FIXTURES) / name); }
#endif

#ifdef LUMACORD_FUZZ_CORPUS
// An input a fuzz target once failed on, kept in its corpus (fuzz/corpus/<target>/<name>).
inline std::string read_fuzz_input(const std::string& target, const std::string& name) {
    const auto path = std::filesystem::path(LUMACORD_FUZZ_CORPUS) / target / name;
    // read_text returns an empty string for a file it cannot open, so an absent input would
    // otherwise pass as an empty one.
    if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("no fuzz input " + path.string());
    return read_text(path);
}
#endif

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace lumacord::testing
