// The pcap writer. Global header (24 bytes), then per packet a 16-byte header and the frame:
//
//   global:  magic a1b2c3d4 | major 2 | minor 4 | thiszone 0 | sigfigs 0 | snaplen 65535 | linktype 1
//   record:  ts_sec | ts_usec | incl_len | orig_len | frame bytes
//
// All fields little-endian, so the file starts d4 c3 b2 a1.
#include "collectors/packets/pcap.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "user_file.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::size_t buffer_limit = 64 * 1024;
constexpr std::uint32_t pcap_magic = 0xA1B2C3D4;
constexpr std::uint32_t snapshot_length = 65535;
constexpr std::uint32_t linktype_ethernet = 1;
constexpr std::int64_t ns_per_s = 1'000'000'000;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The whole file on `fd`, which it closes also after a failure.
template <class Records, class Deref>
Result<std::size_t> write_records_and_close(int fd, const Records& records, Deref deref) {
    PcapWriter writer(fd);
    std::size_t count = 0;
    auto written = [&]() -> Result<void> {
        if (auto r = writer.write_header(); !r) return r;
        for (const auto& item : records) {
            const PacketRecord* record = deref(item);
            if (record == nullptr) continue;
            auto r = writer.write_record(*record);
            if (!r) return fail(r.error());
            if (*r) ++count;
        }
        return writer.flush();
    }();
    // The close can report what a write did not (NFS, quotas): it decides too.
    const int closed = ::close(fd);
    const int close_errno = errno;
    if (!written) return fail(written.error());
    if (closed != 0) return fail(fmt::format("Write error: {}", os_error_text(close_errno)));
    return count;
}

template <class Records, class Deref>
Result<std::size_t> export_records(const Records& records, Deref deref, const std::string& path) {
    const auto created = create_new_file(path);
    if (!created) return fail(fmt::format("Failed to create {}: {}", path, created.error()));
    auto written = write_records_and_close(*created, records, deref);
    // A truncated capture under the name the user asked for would pass for the whole one.
    if (!written) ::unlink(path.c_str());
    return written;
}

const PacketRecord* shared_record(const std::shared_ptr<const PacketRecord>& r) { return r.get(); }

}  // namespace

Result<PcapExport> export_pcap_numbered(std::span<const std::shared_ptr<const PacketRecord>> records,
                                        const std::string& stem) {
    auto files = create_numbered_files(stem, {".pcap"});
    if (!files) return fail("Failed to create " + files.error());
    NewFile& file = files->front();
    auto written = write_records_and_close(file.fd.release(), records, shared_record);
    if (!written) {
        ::unlink(file.path.c_str());
        // "Write error: {reason}" with the file named after the kind.
        const std::string& error = written.error();
        constexpr std::string_view kind = "Write error: ";
        return fail(error.starts_with(kind) ? fmt::format("{}{}: {}", kind, file.path, error.substr(kind.size()))
                                            : fmt::format("{}: {}", file.path, error));
    }
    return PcapExport{file.path, *written};
}

PcapWriter::PcapWriter(int fd) : fd_(fd) { buffer_.reserve(buffer_limit); }

Result<void> PcapWriter::write_header() {
    std::vector<std::uint8_t> h;
    put32(h, pcap_magic);
    put16(h, 2);
    put16(h, 4);
    put32(h, 0);
    put32(h, 0);
    put32(h, snapshot_length);
    put32(h, linktype_ethernet);
    return append(h);
}

Result<bool> PcapWriter::write_record(const PacketRecord& record) {
    if (record.raw.empty()) return false;
    // A negative time cannot come from the builder (it writes 0 when out of range); clamp anyway.
    const std::int64_t ns = record.timestamp_ns > 0 ? record.timestamp_ns : 0;
    const auto seconds = static_cast<std::uint32_t>(ns / ns_per_s);
    const auto micros = static_cast<std::uint32_t>((ns % ns_per_s) / 1000);
    const auto length = static_cast<std::uint32_t>(record.raw.size());
    std::vector<std::uint8_t> h;
    h.reserve(16);
    put32(h, seconds);
    put32(h, micros);
    put32(h, length);
    put32(h, length);
    if (auto r = append(h); !r) return fail(r.error());
    if (auto r = append(record.raw); !r) return fail(r.error());
    return true;
}

Result<void> PcapWriter::append(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > buffer_limit) {
        if (auto r = flush(); !r) return r;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void> PcapWriter::flush() {
    if (const int err = write_all(fd_, buffer_.data(), buffer_.size()); err != 0)
        return fail(fmt::format("Write error: {}", os_error_text(err)));
    buffer_.clear();
    return {};
}

Result<std::size_t> export_pcap(std::span<const std::shared_ptr<const PacketRecord>> records, const std::string& path) {
    return export_records(records, shared_record, path);
}

Result<std::size_t> write_pcap_and_close(int fd, std::span<const std::shared_ptr<const PacketRecord>> records) {
    return write_records_and_close(fd, records, shared_record);
}

Result<std::size_t> export_pcap(std::span<const PacketRecord> records, const std::string& path) {
    return export_records(records, [](const PacketRecord& r) { return &r; }, path);
}

}  // namespace lumacord::collectors::packets
