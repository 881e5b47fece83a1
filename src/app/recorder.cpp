// Flight-recorder controls: arming (which starts the capture when none runs), disarming, freezing
// by hand or on a critical alert, the per-tick snapshot and the bundle export.
#include <fmt/format.h>

#include "app.hpp"

namespace lumacord {

using collectors::incident::RecorderState;

void App::arm_flight_recorder() {
    recorder.reset();
    recorder.state = RecorderState::Armed;
    recorder.armed_at = recorder.utc_now();
    {
        const auto store = packets.packets();
        recorder.last_packet_number = store.empty() ? 0 : store.records().back()->number;
    }
    // From here on every captured record waits in the feed for the recorder's next step.
    packets.recorder_feed().open();
    // Counted in alerts ever raised, not in history length: the history stops growing at 100.
    recorder.alerts_seen = intel.alerts_raised();
    recorder_started_capture = false;
    if (!packets.capturing()) {
        passes.capture();
        recorder_started_capture = packets.capturing();
    }
    record_flight_snapshot();
    set_status(fmt::format("Flight recorder armed ({})", collectors::incident::window_text(recorder.window)));
}

void App::disarm_flight_recorder() {
    recorder.reset();
    recorder.state = RecorderState::Off;
    recorder.armed_at.reset();
    packets.recorder_feed().close();
    if (recorder_started_capture && packets.capturing()) packets.stop_capture();
    recorder_started_capture = false;
    set_status("Flight recorder disarmed");
}

void App::freeze_flight_recorder(const std::string& reason) {
    if (recorder.state != RecorderState::Armed) return;
    record_flight_snapshot();
    if (auto frozen = recorder.freeze(reason); !frozen) {
        set_status(frozen.error());
        return;
    }
    packets.recorder_feed().close();
    if (recorder_started_capture && packets.capturing()) packets.stop_capture();
    recorder_started_capture = false;
    set_status("Incident frozen: " + reason);
}

void App::export_incident() {
    if (recorder.state == RecorderState::Off) {
        set_status("Arm the flight recorder first with Shift+R");
        return;
    }
    if (recorder.state == RecorderState::Armed) freeze_flight_recorder("manual export");
    if (auto written = recorder.export_bundle(export_dir()); written)
        set_status("Incident bundle saved to " + *written);
    else
        set_status("Incident export failed: " + written.error());
}

void App::record_flight_snapshot() {
    if (recorder.state != RecorderState::Armed) return;
    const auto connection_copy = connections.connections();
    packets.recorder_feed().take(recorder_intake);
    health.with_status([&](const collectors::health::HealthStatus& status) {
        recorder.record(recorder_intake, connection_copy, status, traffic.interfaces(), process_bandwidth.processes,
                        intel.dns_stats(), intel.alert_history(), intel.alerts_raised(), packets.drops_total());
    });
    packets.recorder_feed().give_back(recorder_intake.released);
}

}  // namespace lumacord
