#!/usr/bin/env bash
# Per-packet time of our dissection (bench/dissect_bench) next to `tcpdump -n -r` and `tshark -r`
# on the same capture, all three on one core, output to /dev/null. The committed lab capture is
# repeated COPIES times (default 1000) so process start-up does not dominate the reference tools.
#   bench/dissect_compare.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
copies="${COPIES:-1000}"
core="${CORE:-0}"
src="$root/tests/fixtures/dissect-lab-mixed.pcap"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
big="$tmp/mixed.pcap"

packets="$(python3 - "$src" "$big" "$copies" <<'PY'
import struct, sys
src, dst, copies = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, "rb").read()
header, records, pos = data[:24], [], 24
endian = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
while pos + 16 <= len(data):
    caplen = struct.unpack(endian + "I", data[pos + 8:pos + 12])[0]
    records.append(data[pos:pos + 16 + caplen])
    pos += 16 + caplen
with open(dst, "wb") as out:
    out.write(header)
    for _ in range(copies):
        out.writelines(records)
print(len(records) * copies)
PY
)"

# Wall-clock seconds of one run of the command, output discarded.
seconds() {
    local start end
    start="$(date +%s.%N)"
    taskset -c "$core" "$@" >/dev/null 2>&1
    end="$(date +%s.%N)"
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.9f", b - a }'
}

tcpdump_s="$(seconds tcpdump -n -r "$big")"
tshark_s="$(seconds tshark -n -r "$big")"
ours_ns="$(LUMACORD_BENCH_PCAP="$big" taskset -c "$core" "$build/dissect_bench" \
    --benchmark_filter=BM_DissectMixedCapture --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"] if b["time_unit"]=="ns" else "?")')"

printf 'capture: %s packets (%s copies of %s)\n' "$packets" "$copies" "$(basename "$src")"
printf 'lumacord dissect_frame : %8.0f ns/packet\n' "$ours_ns"
per_packet() { awk -v s="$1" -v n="$packets" 'BEGIN { printf "%.0f", s * 1e9 / n }'; }
printf 'tcpdump -n -r          : %8s ns/packet\n' "$(per_packet "$tcpdump_s")"
printf 'tshark -r              : %8s ns/packet\n' "$(per_packet "$tshark_s")"
