#!/usr/bin/env bash
# Cache warm-up against a throwaway etcd: seeds N active cards with their
# sessions, then compares the warm-up the cache logs ("cache was warmed up in")
# with `etcdctl get --prefix` of the same keys, and with reading each card's
# session one by one.
#   bench/cache_warmup.sh [BUILD_DIR]     N=100000 by default (env N)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
driver=$build/bench/cache_warmup
n=${N:-100000}
[[ -x "$driver" ]] || { echo "build $driver first (ninja -C $build cache_warmup)" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/cache-warmup.XXXXXX")
trap '"$root/scripts/servers" stop "$dir" >/dev/null; rm -rf "$dir"' EXIT
"$root/scripts/servers" start "$dir" >/dev/null
# shellcheck disable=SC1091
source "$dir/env"
endpoint=$TELLORA_ETCD_ENDPOINTS
url="etcd://$endpoint"

ETCDCTL_API=3 etcdctl --endpoints="$endpoint" put /store/version 4 >/dev/null
echo "seeding $n cards and sessions..."
"$driver" seed "$url" "$n"

seconds() { date +%s.%N; }
t0=$(seconds)
ETCDCTL_API=3 etcdctl --endpoints="$endpoint" get --prefix /store/cards/ >/dev/null
ETCDCTL_API=3 etcdctl --endpoints="$endpoint" get --prefix /store/sessions/ >/dev/null
t1=$(seconds)
baseline=$(echo "$t1 - $t0" | bc -l)

warm=$("$driver" warm "$url")
single=$("$driver" single "$url" 2>/dev/null)

printf 'cards and sessions:              %d each\n' "$n"
printf 'etcdctl get --prefix (both):     %.3f s\n' "$baseline"
printf 'cache warm-up (as logged):       %.3f s   ratio %.2fx\n' "$warm" "$(echo "$warm / $baseline" | bc -l)"
printf 'sessions read one per card:      %.3f s   ratio %.2fx\n' "$single" "$(echo "$single / $baseline" | bc -l)"
