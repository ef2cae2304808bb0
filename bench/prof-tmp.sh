#!/usr/bin/env bash
# ParkingCheck under load (wrk), against a gateway at log level info with N
# cached sessions in a throwaway etcd, each figure beside its baseline from the
# same run:
#   - a cached session that asks no billing (an abonement without tariff), by
#     card and by car number, beside GET /health on the same server;
#   - a session priced by billing-demo, beside Calculate calls made straight
#     to billing-demo over one channel at the same concurrency.
#   bench/load-parkingcheck [BUILD_DIR]
# Environment: N (100000), CONNECTIONS (32), THREADS (2), DURATION in seconds (10).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
n=${N:-100000}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
seconds=${DURATION:-10}
for binary in tellora billing-demo bench/cache_warmup bench/calculate_load; do
  [[ -x "$build/$binary" ]] || { echo "build $build/$binary first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup installs it)" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/load-parkingcheck.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/servers" stop "$dir" >/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

"$root/scripts/servers" start "$dir" >/dev/null
# shellcheck disable=SC1091
source "$dir/env"
etcd=$TELLORA_ETCD_ENDPOINTS
etcdctl() { ETCDCTL_API=3 command etcdctl --endpoints="$etcd" "$@" >/dev/null; }

wait_for() {  # file text seconds
  for _ in $(seq 1 $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no \"$2\" in $1 after $3 s; its end:" >&2
  tail -n 20 "$1" >&2
  return 1
}

echo "seeding $n cards with their sessions..."
etcdctl put /store/version 4
"$build/bench/cache_warmup" seed "etcd://$etcd" "$n"
# The cache holds active sessions only; an abonement without tariff is one
# whose check asks no billing.
etcdctl put /store/sessions/bench-abonement \
  '{"id":"bench-abonement","type":1,"status":1,"card":{"id":"bench-card","uid":"","type":1,"specification":"","status":0,"session_id":"bench-abonement","last_usage":"0001-01-01T00:00:00Z"},"car":{"number":"B777BB77","session":"bench-abonement"},"start":"2024-03-01T09:00:00+03:00","stop":"0001-01-01T00:00:00Z","anticipated_stop_time":"0001-01-01T00:00:00Z","last_changed":"2024-03-01T09:00:00+03:00"}'
etcdctl put /store/cards/bench-card \
  '{"id":"bench-card","uid":"","type":1,"specification":"","status":0,"session_id":"bench-abonement","last_usage":"0001-01-01T00:00:00Z"}'

"$build/billing-demo" 0 >"$dir/billing.log" 2>&1 &
pids+=($!)
wait_for "$dir/billing.log" "listening on" 10
billing=$(sed -n 's/.*listening on \([0-9.:]*\).*/\1/p' "$dir/billing.log")

# A port nobody listens on, for the gateway.
port=$((20000 + RANDOM % 40000))
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((20000 + RANDOM % 40000)); done
cat >"$dir/service.yml" <<YAML
id: load-parkingcheck
device: 1
parking_config_url: file://$dir/parking.yml
partners:
  - id: P1
    terminals: [T1]
billing: grpc://$billing
logger:
  level: info
YAML
printf 'id: LOAD\nqueue: %s\n' "$TELLORA_NATS_URL" >"$dir/parking.yml"
mkdir -p "$dir/data"
"$build/tellora" -config "file://$dir/service.yml" -storage "etcd://$etcd" -port "$port" \
  -advertise-address "127.0.0.1:$port" -path "$dir/data" >"$dir/tellora.log" 2>&1 &
pids+=($!)
wait_for "$dir/tellora.log" "register service in etcd complete" 60
wait_for "$dir/tellora.log" "cache was warmed up in" 600
url="http://127.0.0.1:$port"

request() {  # search elements
  printf '<?xml version="1.0" encoding="UTF-8"?><Request RecordVersion="2" Operation="ParkingCheck"><PartnerId>P1</PartnerId><ParkingId>LOAD</ParkingId><TermId>T1</TermId><SessionId>1</SessionId>%s<RequestTime>2024-03-01T10:00:00+03:00</RequestTime></Request>' "$1"
}

# Checks that the request is answered as the case expects before loading it.
expect() {  # body text
  local answer
  answer=$(curl -sS -H 'Content-Type: application/xml' --data-binary "$1" "$url/ParkingCheck")
  [[ "$answer" == *"$2"* ]] || { echo "unexpected answer: $answer" >&2; exit 1; }
}

# "<requests per second> <p99 in ms>" of one wrk run.
load() {  # wrk arguments...
  wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "$@" | awk '
    /Requests\/sec:/ { rate = $2 }
    $1 == "99%" { v = $2; unit = v; gsub(/[0-9.]/, "", unit); sub(/[a-z]+$/, "", v)
                  p99 = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v }
    END { printf "%.0f %.2f\n", rate, p99 }'
}
health() { load "$url/health"; }
check() { PARKINGCHECK_BODY=$1 load -s "$root/bench/parkingcheck.lua" "$url"; }

ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }
report() {  # name figures baseline-name baseline-figures
  read -r rate p99 <<<"$2"
  read -r base_rate base_p99 <<<"$4"
  printf '%-28s %8s req/s  p99 %7s ms   | %-22s %8s/s  p99 %7s ms | rate %sx  p99 %sx\n' \
    "$1" "$rate" "$p99" "$3" "$base_rate" "$base_p99" "$(ratio "$rate" "$base_rate")" "$(ratio "$p99" "$base_p99")"
}

by_card=$(request '<CardId>bench-card</CardId>')
by_car=$(request '<CarNo>в 777 вв 77</CarNo>')
billed=$(request '<CardId>card-1</CardId>')
expect "$by_card" '<TotalCharge>0</TotalCharge>'
expect "$by_car" '<SessionId>bench-abonement</SessionId>'
expect "$billed" 'ResultCode="1"'

echo "sessions $n, wrk -t $threads -c $connections -d ${seconds}s, gateway at log level info"
perf record -g -p "${pids[1]}" -o /tmp/perf.card.data -- sleep 6 & check "$by_card" >/dev/null; wait %1 || true; perf record -g -p "${pids[1]}" -o /tmp/perf.billed.data -- sleep 6 & check "$billed" >/dev/null; wait; exit 0
report "ParkingCheck by car number" "$(check "$by_car")" "GET /health" "$(health)"
direct=$("$build/bench/calculate_load" "$billing" "$connections" "$seconds")
report "ParkingCheck with billing" "$(check "$billed")" "Calculate, one channel" "$direct"
echo "targets: no billing rate >= 0.8x and p99 <= 1.5x of /health; with billing rate >= 0.5x of Calculate"
