// Classic pcap files (microsecond timestamps, Ethernet link type, little-endian) of packet records,
// for the export key and the incident bundle. The program writes pcap files, it never reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collectors/packets.hpp"
#include "result.hpp"

namespace lumacord::collectors::packets {

// Writes the records in the given order to a new file at `path` and gives the number written
// (records without raw bytes are skipped). The file must not exist yet and the path must not end
// in a symbolic link: either is an error, never an overwrite. Errors: "Failed to create {path}:
// {reason}" and "Write error: {reason}", the reason as "{text} (os error {n})"; after a write
// error the file is removed.
Result<std::size_t> export_pcap(std::span<const std::shared_ptr<const PacketRecord>> records, const std::string& path);
Result<std::size_t> export_pcap(std::span<const PacketRecord> records, const std::string& path);

struct PcapExport {
    std::string path;
    std::size_t count = 0;
};
// The export key's file: a new `stem`.pcap, or `stem`-2.pcap, -3 … when the name is taken, as
// every export is numbered (create_numbered_files). Gives the path written and the count. Errors
// name the file: "Failed to create {path}: {reason}", "Write error: {path}: {reason}"; after a
// write error the file is removed.
Result<PcapExport> export_pcap_numbered(std::span<const std::shared_ptr<const PacketRecord>> records,
                                        const std::string& stem);

// The whole file (header, then the records in order) on a descriptor the caller opened; closes it,
// also after a failure, and gives the number written. Errors are "Write error: ..."; removing the
// file after one is the caller's.
Result<std::size_t> write_pcap_and_close(int fd, std::span<const std::shared_ptr<const PacketRecord>> records);

// The writer under export_pcap, on a descriptor the caller opened and closes: buffers the output
// and writes it whole, retrying interrupted and partial writes. Every error is "Write error: ...".
class PcapWriter {
public:
    explicit PcapWriter(int fd);

    Result<void> write_header();
    // False when the record has no raw bytes and was skipped.
    Result<bool> write_record(const PacketRecord& record);
    // Writes out what is buffered.
    Result<void> flush();

private:
    Result<void> append(std::span<const std::uint8_t> bytes);

    int fd_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace lumacord::collectors::packets
