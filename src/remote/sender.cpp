// The remote sink: the latest-snapshot slot the run loop fills, the background `df` pass, the
// host facts and the sender thread that posts the ingest envelope.
#include <uuid/uuid.h>

#include <thread>

#include "cli.hpp"
#include "collectors/command.hpp"
#include "fatal.hpp"
#include "remote.hpp"

namespace lumacord::remote {

namespace {

using collectors::command::parse_unsigned_decimal;
using collectors::command::read_file;
using collectors::command::split_lines;
using collectors::command::trim_ascii;
using nlohmann::json;

// Kernel files are small; this only bounds a path pointed somewhere unexpected.
constexpr std::size_t MAX_FILE_BYTES = 4u << 20;

// When read_file gives nothing, the empty text runs through the same parsers in system_json and
// its figures come out null, so one unreadable file does not cost the whole snapshot.
std::string read_or_empty(const std::filesystem::path& path) {
    return read_file(path.string(), MAX_FILE_BYTES).value_or(std::string());
}

// An absent value becomes an explicit null, so its key stays in the object and the receiver sees
// the same set of keys every time.
template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// Random rather than derived from the machine: the constructor calls this once, so a new
// RemoteSink, or a restart, reports under a new id.
std::string random_host_id() {
    uuid_t id;
    ::uuid_generate_random(id);
    // A UUID in text form has 36 characters, and uuid_unparse_lower adds a terminating NUL.
    char text[37];
    ::uuid_unparse_lower(id, text);
    return text;
}

}  // namespace

std::string agent_version() { return "lumacord-tui/" + std::string(cli::VERSION); }

// The first line that starts with the key decides. PRETTY_NAME="Debian GNU/Linux" gives Debian
// GNU/Linux without the quotes, and a key with nothing after it gives an empty string, not none.
std::optional<std::string> os_pretty_name(std::string_view os_release) {
    constexpr std::string_view prefix = "PRETTY_NAME=";
    for (const auto& line : split_lines(os_release)) {
        std::string_view value = line;
        if (!value.starts_with(prefix)) continue;
        while (value.starts_with(prefix)) value.remove_prefix(prefix.size());
        while (value.starts_with('"')) value.remove_prefix(1);
        while (value.ends_with('"')) value.remove_suffix(1);
        return std::string(value);
    }
    return std::nullopt;
}

// Reads the first processor's entry only. A line "model name : Foo CPU @ 2.00GHz" gives "Foo CPU @
// 2.00GHz", the blanks around it trimmed.
std::optional<std::string> cpu_model_name(std::string_view cpuinfo) {
    for (const auto& line : split_lines(cpuinfo)) {
        std::string_view text = line;
        if (!text.starts_with("model name")) continue;
        const auto colon = text.find(':');
        // A matching line without a colon ends the search; later processors are not tried.
        if (colon == std::string_view::npos) return std::nullopt;
        text.remove_prefix(colon + 1);
        // The first colon is already removed, so this find looks for a second one and cuts there;
        // without one, npos keeps the rest of the line.
        return std::string(trim_ascii(text.substr(0, text.find(':'))));
    }
    return std::nullopt;
}

// Folds failure to run, a timeout and blank output into one "none", so callers have a single
// absent case to turn into null.
std::optional<std::string> run_command_output(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto output = collectors::command::run(argv, {.timeout = timeout});
    // A command killed part-way has printed part of an answer at best.
    if (!output || output->timed_out) return std::nullopt;
    const std::string_view text = trim_ascii(output->stdout_text);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Each fact is gathered on its own, and one that fails becomes null without affecting the rest.
// The three commands run one after another, each with its own timeout, so the call can block for
// about three times command_timeout.
json build_host_info(const std::string& host_id, const SystemPaths& paths, std::chrono::milliseconds command_timeout) {
    const auto hostname = run_command_output("hostname", {}, command_timeout);
    const auto kernel = run_command_output("uname", {"-r"}, command_timeout);
    std::optional<std::string> os;
    if (auto text = read_file(paths.os_release.string(), MAX_FILE_BYTES)) os = os_pretty_name(*text);
    std::optional<std::string> cpu_model;
    if (auto text = read_file(paths.cpuinfo.string(), MAX_FILE_BYTES)) cpu_model = cpu_model_name(*text);
    std::optional<std::uint64_t> cores;
    if (auto text = run_command_output("nproc", {}, command_timeout))
        cores = parse_unsigned_decimal(*text, std::numeric_limits<std::uint32_t>::max());
    std::optional<std::uint64_t> memory_total;
    // Despite its name, meminfo_value_kb returns bytes, which is what memory_total_bytes needs; do
    // not multiply again.
    if (auto text = read_file(paths.meminfo.string(), MAX_FILE_BYTES)) memory_total = meminfo_value_kb(*text, "MemTotal:");

    return json{{"cpu_cores", or_null(cores)},
                {"cpu_model", or_null(cpu_model)},
                {"host_id", host_id},
                {"hostname", or_null(hostname)},
                {"kernel", or_null(kernel)},
                {"memory_total_bytes", or_null(memory_total)},
                {"os", or_null(os)}};
}

// Indent -1 puts everything on one line, and false leaves UTF-8 unescaped. Names and mount points
// may hold bytes that are not valid UTF-8: the replace handler writes U+FFFD for them where the
// default strict handler would throw.
std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ingest_url(std::string_view remote_url) {
    while (remote_url.ends_with('/')) remote_url.remove_suffix(1);
    return std::string(remote_url) + "/api/v1/ingest";
}

json ingest_envelope(const json& host_info, const json& snapshot) {
    // The array is made explicitly because a braced json with a single element can come out as a
    // copy of that element, depending on the compiler.
    json snapshots = json::array();
    snapshots.push_back(snapshot);
    return json{{"agent_version", agent_version()}, {"host", host_info}, {"snapshots", std::move(snapshots)}};
}

// Only prepares state; no thread runs until start() or the first disk pass. The slot and the disk
// pass live behind shared pointers because detached threads refer to them and may still be running
// when the sink is gone.
RemoteSink::RemoteSink(std::string url, std::string api_key, RemoteSettings settings)
    : url_(std::move(url)),
      api_key_(std::move(api_key)),
      latest_(std::make_shared<SnapshotSlot>()),
      host_id_(random_host_id()),
      settings_(std::move(settings)),
      disks_(std::make_shared<DiskPass>()) {
    if (!settings_.run_df) {
        // Used only if the caller supplied no run_df. The timeout is captured by value, so the
        // function stays usable on a detached thread without the sink.
        settings_.run_df = [timeout = settings_.command_timeout] { return run_command_output("df", {"-k"}, timeout); };
    }
    if (!settings_.now) settings_.now = [] { return std::chrono::system_clock::now(); };
}

// Everything is copied into the thread except the slot, which it holds weakly: destroying the sink
// is what tells the sender to stop. Each call starts another sender, so call it once.
void RemoteSink::start() {
    spawn_detached([address = ingest_url(url_), key = api_key_, id = host_id_, slot = std::weak_ptr(latest_),
                    settings = settings_] { remote_sender(address, key, id, slot, settings); });
}

// Starts a `df` pass unless one is still going, so a slow `df` never piles up threads. The
// exchange lets exactly one caller turn running from false to true; the others return at once.
void RemoteSink::start_disk_pass() {
    bool idle = false;
    if (!disks_->running.compare_exchange_strong(idle, true)) return;
    // The shared pointer keeps the DiskPass alive until the thread ends, even if the sink is
    // destroyed meanwhile.
    spawn_detached([disks = disks_, run_df = settings_.run_df] {
        json entries = json::array();
        if (auto output = run_df())
            for (const auto& entry : df_entries(*output)) entries.push_back(disk_json(entry));
        {
            // The slow work is done before the lock is taken, so push_snapshot waits at most for a
            // move. Without output from run_df, an empty list replaces the earlier one.
            std::lock_guard lock(disks->mutex);
            disks->entries = std::move(entries);
        }
        // Cleared only after the entries are stored; any earlier and a second pass could publish
        // first and then be overwritten by this older one.
        disks->running.store(false);
    });
}

// Turns the collectors' current figures into one JSON object and puts it in the slot in place of
// the previous one. Nothing queues up: a snapshot replaced before the sender wakes is never sent.
void RemoteSink::push_snapshot(const std::vector<collectors::traffic::InterfaceStats>& interfaces,
                               const collectors::health::HealthProber& health,
                               const collectors::connections::ConnectionCollector& connections) {
    json interface_list = json::array();
    for (const auto& stats : interfaces) interface_list.push_back(interface_json(stats));
    json health_object = health.with_status([](const collectors::health::HealthStatus& s) { return health_json(s); });
    // One acquisition, so the three counts describe the same list.
    const ConnectionCounts counts = connections.with_connections(
        [](const std::vector<collectors::connections::Connection>& list) { return count_connections(list); });
    json system = system_json(read_or_empty(settings_.paths.loadavg), read_or_empty(settings_.paths.meminfo),
                              read_or_empty(settings_.paths.stat));

    // The pass runs in the background, so the entries copied below are normally those of an
    // earlier pass.
    start_disk_pass();
    json disk_usage;
    {
        std::lock_guard lock(disks_->mutex);
        disk_usage = disks_->entries;
    }

    // Built before the slot is locked and const from then on, so readers can serialize it without
    // holding the mutex.
    auto snapshot = std::make_shared<const json>(json{{"connection_count", counts.total},
                                                      {"disk_usage", std::move(disk_usage)},
                                                      {"health", std::move(health_object)},
                                                      {"interfaces", std::move(interface_list)},
                                                      {"system", std::move(system)},
                                                      {"tcp_close_wait", counts.close_wait},
                                                      {"tcp_time_wait", counts.time_wait},
                                                      {"timestamp", format_rfc3339(settings_.now())}});
    std::lock_guard lock(latest_->mutex);
    latest_->snapshot.swap(snapshot);
    // The previous snapshot is freed after the unlock, when `snapshot` goes.
}

// Copies only the pointer under the lock. It is null until the first push_snapshot, and the
// snapshot stays valid for the caller after a newer one replaces it.
std::shared_ptr<const json> RemoteSink::latest() const {
    std::lock_guard lock(latest_->mutex);
    return latest_->snapshot;
}

void remote_sender(std::string ingest_address, std::string api_key, std::string host_id,
                   std::weak_ptr<SnapshotSlot> slot, RemoteSettings settings) {
    // Gathered once, on the sender's own thread, so slow commands do not hold up start(); every
    // envelope repeats these facts.
    const json host_info = build_host_info(host_id, settings.paths, settings.command_timeout);
    http::Request request{.method = http::Method::Post,
                          .url = std::move(ingest_address),
                          .headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}}};
    for (;;) {
        // Sleeping first gives the run loop one period to deliver a snapshot. A destroyed sink is
        // noticed only after this sleep.
        std::this_thread::sleep_for(settings.period);
        std::shared_ptr<const json> snapshot;
        {
            // The strong reference lasts only for this block. Held through the sleep or the
            // request, it would keep the slot alive after the sink is gone.
            const auto owner = slot.lock();
            if (!owner) return;
            std::lock_guard lock(owner->mutex);
            snapshot = owner->snapshot;
        }
        // The sink exists but has pushed nothing yet.
        if (!snapshot) continue;
        request.body = dump_compact(ingest_envelope(host_info, *snapshot));
        // Whatever comes back, or fails to, changes nothing: the next send follows one period on.
        (void)http::perform(request, settings.http);
    }
}

}  // namespace lumacord::remote
