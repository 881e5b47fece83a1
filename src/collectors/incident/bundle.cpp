// The incident bundle: a directory named after the incident's time holding manifest.json, one JSON
// file per kind of record, summary.md and packets.pcap. Every export makes its own new directory
// and creates every file in it new: under sudo HOME may belong to someone else, and the name is
// easy to guess, so nothing found at a name is ever written through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collectors/incident.hpp"
#include "collectors/packets/pcap.hpp"
#include "format.hpp"
#include "export_text.hpp"
#include "user_file.hpp"

namespace lumacord::collectors::incident {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Both helpers turn a missing value into JSON null rather than dropping the key, so a reader can
// tell an unanswered probe from a measured 0 and finds the same keys in every entry.
Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// This overload has to stay above the BandwidthSnapshot one, which calls it for each interface.
// The ordered JSON type writes keys in the order they are assigned, so the sequence of assignments
// is the layout of the file.
Json to_json(const InterfaceSnapshot& s) {
    Json j;
    j["name"] = s.name;
    j["rx_rate"] = s.rx_rate;
    j["tx_rate"] = s.tx_rate;
    j["rx_bytes_total"] = s.rx_bytes_total;
    j["tx_bytes_total"] = s.tx_bytes_total;
    j["rx_errors"] = s.rx_errors;
    j["tx_errors"] = s.tx_errors;
    j["rx_drops"] = s.rx_drops;
    j["tx_drops"] = s.tx_drops;
    return j;
}

// Writes the connection list in full for every snapshot, even where the recorder shares one list
// between several: three snapshots holding the same pointer give three complete arrays. The
// pointer is dereferenced unchecked, which relies on record() giving each snapshot a list.
Json to_json(const ConnectionSnapshot& s) {
    Json list = Json::array();
    for (const auto& c : *s.connections) list.push_back(connections::to_json(c));
    Json j;
    j["timestamp"] = s.timestamp;
    j["connections"] = std::move(list);
    return j;
}

Json to_json(const HealthSnapshot& s) {
    Json j;
    j["timestamp"] = s.timestamp;
    j["gateway_rtt_ms"] = optional_number(s.gateway_rtt_ms);
    j["gateway_loss_pct"] = s.gateway_loss_pct;
    j["dns_rtt_ms"] = optional_number(s.dns_rtt_ms);
    j["dns_loss_pct"] = s.dns_loss_pct;
    return j;
}

Json to_json(const BandwidthSnapshot& s) {
    Json interfaces = Json::array();
    for (const auto& i : s.interfaces) interfaces.push_back(to_json(i));
    Json processes = Json::array();
    for (const auto& p : s.top_processes) processes.push_back(process_bandwidth::to_json(p));
    Json j;
    j["timestamp"] = s.timestamp;
    j["interfaces"] = std::move(interfaces);
    j["top_processes"] = std::move(processes);
    return j;
}

Json to_json(const DnsSnapshot& s) {
    Json domains = Json::array();
    // Each domain becomes a two-element array, name then count, so the snapshot's descending order
    // survives in the output.
    for (const auto& [name, count] : s.top_domains) domains.push_back(Json::array({name, count}));
    Json j;
    j["timestamp"] = s.timestamp;
    j["total_queries"] = s.total_queries;
    j["total_responses"] = s.total_responses;
    j["nxdomain_count"] = s.nxdomain_count;
    j["latency_buckets"] = s.latency_buckets;
    j["top_domains"] = std::move(domains);
    return j;
}

Json to_json(const AlertEvent& e) {
    Json j;
    j["timestamp"] = e.timestamp;
    j["severity"] = e.severity;
    j["category"] = e.category;
    j["message"] = e.message;
    j["detail"] = e.detail;
    return j;
}

// Picks the to_json overload by the queue's element type. The queue runs oldest to newest and so
// does the array; an empty queue gives an empty array, so the file still exists and parses.
template <class Queue>
Json array_of(const Queue& queue) {
    Json list = Json::array();
    for (const auto& item : queue) list.push_back(to_json(item));
    return list;
}

Json optional_time(const std::optional<UtcTime>& when) {
    return when ? Json(format_local_timestamp(*when)) : Json(nullptr);
}

Json manifest(const FlightRecorder& r) {
    Json j;
    j["version"] = 1;
    // Two values are enough because export_bundle turns away a recorder that is Off before this is
    // called.
    j["state"] = r.state == RecorderState::Frozen ? "frozen" : "armed";
    // Whole seconds, cut toward zero: a window of 90.5 s is written as 90.
    j["window_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(r.window).count();
    j["armed_at"] = optional_time(r.armed_at);
    j["frozen_at"] = optional_time(r.frozen_at);
    j["freeze_reason"] = optional_text(r.freeze_reason);
    // The counts below are read separately from the arrays in the other files, so they agree only
    // while nothing records into the recorder during the export.
    j["packet_count"] = r.packets.size();
    j["dropped_packets"] = r.dropped_packets;
    j["connection_snapshots"] = r.connection_snapshots.size();
    j["health_snapshots"] = r.health_snapshots.size();
    j["bandwidth_snapshots"] = r.bandwidth_snapshots.size();
    j["dns_snapshots"] = r.dns_snapshots.size();
    j["alert_events"] = r.alert_events.size();
    return j;
}

// Sole owner of a file descriptor, closed once on destruction; a negative value means there is
// nothing to close. Copying is deleted because two owners would close the same number twice, and
// by then it might belong to another file.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A bundle directory is always made new: two incidents frozen within one second get "-2", "-3"
// (numbered_name, as every export), and no export ever writes into a directory that already held
// something.

// Makes the missing parents of `path` (0777 less the mask, like mkdir -p).
Result<void> make_parents(const fs::path& path) {
    fs::path prefix;
    // Walks down from the top, since mkdir makes one level at a time. For "/a/b/c" it tries "/",
    // "/a" and "/a/b", leaving "/a/b/c" to the caller. A path without a parent runs the loop zero
    // times.
    for (const auto& part : path.parent_path()) {
        prefix /= part;
        // EEXIST is the usual answer for levels already there. A plain file in the way also passes
        // here, but then the next mkdir beneath it fails and reports the error.
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(fmt::format("Failed to create incident directory {}: {}", path.string(), os_error_text(errno)));
    }
    return {};
}

// Carries a raw descriptor that nothing closes by itself; whoever receives it must take it over,
// as Bundle does.
struct MadeDirectory {
    int fd;
    fs::path path;
};

// Makes and opens the bundle directory `base`, or `base`-2, -3 ... when the name is taken.
Result<MadeDirectory> make_bundle_directory(const fs::path& base) {
    if (auto parents = make_parents(base); !parents) return fail(parents.error());
    auto refused = [](const fs::path& path, int err) {
        return fail(fmt::format("Failed to create incident directory {}: {}", path.string(), os_error_text(err)));
    };
    for (int n = 1; n <= MAX_NUMBERED_NAMES; ++n) {
        const fs::path path = numbered_name(base.string(), n);
        if (::mkdir(path.c_str(), 0777) != 0) {
            // Only a taken name moves on to the next number. With the base name and "-2" both
            // present, n reaches 3 and "-3" is tried; any other error would repeat for every name,
            // so it ends the search at once.
            if (errno == EEXIST) continue;
            return refused(path, errno);
        }
        // Opened without following a link: between the mkdir and here only the name's owner
        // directory could swap it, and then the check below refuses it.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return refused(path, errno);
        struct stat st {};
        // Checks the opened descriptor, not the path, so the answer holds for the very directory
        // that files will be created in. Another owner is reported as EEXIST, as if the name had
        // been taken.
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            return refused(path, EEXIST);
        }
        return MadeDirectory{fd, path};
    }
    // Reached only when every permitted number was already in use.
    return refused(base, EEXIST);
}

// The directory being written and the names made in it, all removed again unless kept: a failed
// export leaves nothing behind that looks like a bundle.
class Bundle {
public:
    explicit Bundle(MadeDirectory made) : directory_(made.fd), path_(std::move(made.path)) {}
    ~Bundle() {
        if (kept_) return;
        // The files go first because rmdir removes only an empty directory. The descriptor is
        // still open here: members are destroyed after the destructor's body has run.
        for (const auto& name : created_) ::unlinkat(directory_.get(), name.c_str(), 0);
        ::rmdir(path_.c_str());
    }
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    const fs::path& path() const { return path_; }
    std::string file_path(std::string_view name) const { return (path_ / name).string(); }
    void keep() { kept_ = true; }

    // A new file (0666 less the mask).
    Result<int> open_file(std::string_view name) {
        auto fd = create_new_file_at(directory_.get(), std::string(name));
        // A name is noted only once its creation succeeded, so the clean-up never deletes a file
        // this export did not make.
        if (fd) created_.emplace_back(name);
        return fd;
    }

private:
    Descriptor directory_;
    fs::path path_;
    std::vector<std::string> created_;
    bool kept_ = false;
};

// The joined path serves the error messages only; the file itself is created relative to the open
// directory. The JSON text is built in memory before any byte is written, and the descriptor is
// handed to write_and_close.
Result<void> write_bundle_file(Bundle& bundle, std::string_view name, const Json& value) {
    const std::string path = bundle.file_path(name);
    const auto fd = bundle.open_file(name);
    if (!fd) return fail(fmt::format("Failed to create {}: {}", path, fd.error()));
    const std::string text = export_json_text(value);
    if (auto written = write_and_close(*fd, text); !written)
        return fail(fmt::format("Failed to write {}: {}", path, written.error()));
    return {};
}

Result<void> write_summary(Bundle& bundle, const FlightRecorder& recorder) {
    const auto fd = bundle.open_file("summary.md");
    if (!fd) return fail("Failed to write summary.md: " + fd.error());
    if (auto written = write_and_close(*fd, write_incident_summary(recorder)); !written)
        return fail("Failed to write summary.md: " + written.error());
    return {};
}

Result<void> write_packets(Bundle& bundle, const FlightRecorder& recorder) {
    const auto fd = bundle.open_file("packets.pcap");
    if (!fd)
        return fail(fmt::format("Failed to write packets.pcap: Failed to create {}: {}", bundle.file_path("packets.pcap"),
                                fd.error()));
    std::vector<std::shared_ptr<const packets::PacketRecord>> records;
    records.reserve(recorder.packets.size());
    // Copies shared pointers, not packet contents, so the extra memory is one pointer object per
    // packet held.
    for (const auto& recorded : recorder.packets) records.push_back(recorded.packet);
    if (auto written = packets::write_pcap_and_close(*fd, records); !written)
        return fail("Failed to write packets.pcap: " + written.error());
    return {};
}

}  // namespace

Result<std::string> FlightRecorder::export_bundle(const std::string& directory) const {
    if (state == RecorderState::Off) return fail("Flight recorder is off");
    // The freeze time comes first, then the arming time, and the clock only when neither is set.
    // Exporting the same frozen record twice therefore starts from the same base name, and the
    // second bundle gets a number.
    const UtcTime named_after = frozen_at ? *frozen_at : armed_at ? *armed_at : clock_.utc();
    const fs::path base = fs::path(directory) / ("lumacord_incident_" + file_timestamp(named_after));
    auto made = make_bundle_directory(base);
    if (!made) return fail(made.error());
    // From here on each early return runs the Bundle destructor, which removes the files made so
    // far and the directory.
    Bundle bundle(std::move(*made));

    // The lambdas capture nothing, so they convert to plain function pointers and fit one table
    // with manifest. Files are written in this order.
    const std::pair<std::string_view, Json (*)(const FlightRecorder&)> files[] = {
        {"manifest.json", manifest},
        {"connections.json", [](const FlightRecorder& r) { return array_of(r.connection_snapshots); }},
        {"health.json", [](const FlightRecorder& r) { return array_of(r.health_snapshots); }},
        {"bandwidth.json", [](const FlightRecorder& r) { return array_of(r.bandwidth_snapshots); }},
        {"dns.json", [](const FlightRecorder& r) { return array_of(r.dns_snapshots); }},
        {"alerts.json", [](const FlightRecorder& r) { return array_of(r.alert_events); }},
    };
    // Each document is built just before it is written and freed before the next, so only one JSON
    // tree is in memory at a time.
    for (const auto& [name, build] : files)
        if (auto written = write_bundle_file(bundle, name, build(*this)); !written) return fail(written.error());
    if (auto written = write_summary(bundle, *this); !written) return fail(written.error());
    // Without packets no packets.pcap is made; the manifest's packet_count of 0 tells such a
    // bundle apart.
    if (!packets.empty())
        if (auto written = write_packets(bundle, *this); !written) return fail(written.error());
    // Must come after the last write: once kept, the destructor removes nothing.
    bundle.keep();
    return bundle.path().string();
}

}  // namespace lumacord::collectors::incident
