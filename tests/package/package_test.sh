#!/usr/bin/env bash
# The Debian package end to end: made from the binaries of the build under
# test, its contents, its unit as systemd reads it; then, as root, installed,
# the gateway run by the unit's own command line against the test servers
# (TELLORA_ETCD_ENDPOINTS, TELLORA_NATS_URL) until /health answers, stopped,
# and the package purged again.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
readonly skip=77
# How long the gateway may take to answer or to stop on a loaded machine.
readonly patience=90

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d /tmp/tellora-package-test.XXXXXX)
cleanups=()
cleanup() {
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Polls a command until it succeeds; false after the patience runs out.
eventually() {
  local end=$((SECONDS + patience))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

echo "== the package, from the binaries already built in $build_dir"
package=$("$source_dir/scripts/package" --build-dir "$build_dir" --output "$work" | tail -n 1)
[[ -f "$package" ]] || fail "scripts/package printed \"$package\", which is no file"
echo "$package"

echo "== its files"
listing=$(dpkg-deb --contents "$package")
files=(
  # mode path
  "-rwxr-xr-x ./usr/bin/tellora"
  "-rw-r--r-- ./usr/lib/systemd/system/tellora.service"
  "-rw-r--r-- ./etc/default/tellora"
  "-rw-r--r-- ./etc/tellora/service.yml"
  "-rw-r--r-- ./etc/tellora/parking.yml"
)
for entry in "${files[@]}"; do
  read -r mode path <<<"$entry"
  awk -v mode="$mode" -v path="$path" '$1 == mode && $2 == "root/root" && $6 == path { found = 1 } END { exit !found }' \
    <<<"$listing" || fail "no $path ($mode, root/root) in the package:"$'\n'"$listing"
done

dpkg-deb --control "$package" "$work/control"
field() { sed -n "s/^$1: //p" "$work/control/control"; }
[[ "$(field Package)" == tellora ]] || fail "Package is \"$(field Package)\""
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] || fail "Architecture is \"$(field Architecture)\""
[[ -n "$(field Version)" ]] || fail "no Version"
diff <(printf '%s\n' /etc/default/tellora /etc/tellora/parking.yml /etc/tellora/service.yml) \
  "$work/control/conffiles" || fail "the conffiles are not the files under /etc"
for script in postinst prerm postrm; do
  [[ -x "$work/control/$script" ]] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script is no valid shell script"
done

# Every library the gateway links comes from a package it depends on.
dpkg-deb --extract "$package" "$work/root"
depends=" $(field Depends | tr -d ',') "
binary="$work/root/usr/bin/tellora"
libraries=$(ldd "$binary")
while read -r soname; do
  path=$(awk -v name="$soname" '$1 == name && $2 == "=>" { print $3 }' <<<"$libraries")
  [[ -n "$path" ]] || fail "$soname, linked by the gateway, is not found on this machine"
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr${path#/usr}" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null) ||
    fail "no package holds $path"
  owner=${owner%%:*}
  [[ "$depends" == *" $owner "* ]] || fail "Depends lacks $owner, which holds $soname: $(field Depends)"
done < <(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')

echo "== the unit as systemd reads it"
unit=/usr/lib/systemd/system/tellora.service
# Beside the unit, the targets it names, as the host's systemd has them.
cp -an /usr/lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
verify=$(systemd-analyze verify --root="$work/root" "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
# Settings systemd does not understand are only warned about.
[[ -z "$verify" ]] || fail "systemd-analyze verify warns: $verify"

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: installing the package needs root; the package and its unit were checked"
  exit "$skip"
fi
if [[ -z "${TELLORA_ETCD_ENDPOINTS:-}" || -z "${TELLORA_NATS_URL:-}" ]]; then
  [[ "${TELLORA_ALLOW_SKIP:-}" == 1 ]] && { echo "SKIP: TELLORA_ETCD_ENDPOINTS or TELLORA_NATS_URL not set"; exit "$skip"; }
  fail "TELLORA_ETCD_ENDPOINTS and TELLORA_NATS_URL must name the test servers (TELLORA_ALLOW_SKIP=1 skips)"
fi
if dpkg-query -W -f='${Status}' tellora 2>/dev/null | grep -q 'ok installed'; then
  echo "SKIP: a tellora package is installed on this machine; the test does not replace it"
  exit "$skip"
fi

echo "== installed"
getent passwd tellora >/dev/null || cleanups+=("userdel tellora; ! getent group tellora >/dev/null || groupdel tellora")
[[ -e /var/lib/tellora ]] || cleanups+=("rm -rf /var/lib/tellora")
cleanups+=("dpkg --purge tellora >/dev/null 2>&1")
dpkg --install "$package" >"$work/dpkg.log" 2>&1 || fail "dpkg --install: $(cat "$work/dpkg.log")"

uid=$(id -u tellora) || fail "no user tellora"
((uid < 1000)) || fail "tellora is no system user (uid $uid)"
[[ "$(stat -c '%a %U %G' /var/lib/tellora)" == "700 tellora tellora" ]] ||
  fail "/var/lib/tellora is $(stat -c '%a %U %G' /var/lib/tellora), not 700 tellora tellora"

echo "== set up for the test servers"
port_in_use() { grep -qi "$(printf ':%04X ' "$1")" /proc/net/tcp /proc/net/tcp6 2>/dev/null; }
port=$((20000 + RANDOM % 40000))
while port_in_use "$port"; do port=$((20000 + RANDOM % 40000)); done
service_id="package-test-$$"

env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[[ -f "$env_file" ]] || fail "the unit's EnvironmentFile \"$env_file\" was not installed"
sed -i -e "s|^TELLORA_STORAGE=.*|TELLORA_STORAGE=etcd://$TELLORA_ETCD_ENDPOINTS|" \
  -e "s|^TELLORA_PORT=.*|TELLORA_PORT=$port|" \
  -e "s|^TELLORA_ADVERTISE_ADDRESS=.*|TELLORA_ADVERTISE_ADDRESS=127.0.0.1:$port|" "$env_file"
sed -i "s|^id: .*|id: $service_id|" /etc/tellora/service.yml
sed -i "s|^queue: .*|queue: $TELLORA_NATS_URL|" /etc/tellora/parking.yml
cleanups+=("ETCDCTL_API=3 etcdctl --endpoints '$TELLORA_ETCD_ENDPOINTS' del /services/runtime/$service_id >/dev/null")
ETCDCTL_API=3 etcdctl --endpoints "$TELLORA_ETCD_ENDPOINTS" put /store/version 4 >/dev/null

health() { curl -fsS --max-time 5 "http://127.0.0.1:$port/health" 2>/dev/null; }
serving() { [[ "$(health)" == *"\"service\":\"$service_id\""* ]]; }

if [[ -d /run/systemd/system ]]; then
  echo "== started by systemd"
  cleanups+=("systemctl stop tellora.service")
  systemctl start tellora.service
  eventually serving || fail "no /health on port $port: $(journalctl -u tellora.service -n 50 --no-pager)"
  systemctl is-active --quiet tellora.service || fail "tellora.service is not active"
  systemctl stop tellora.service
else
  echo "== started by the unit's command line, as user tellora (no systemd here)"
  # The environment file as systemd reads it: KEY=VALUE lines, comments and
  # blank lines skipped.
  declare -A env
  while IFS= read -r line; do
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    env[${line%%=*}]=${line#*=}
  done <"$env_file"
  read -ra words <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
  command=()
  for word in "${words[@]}"; do
    while [[ "$word" =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
      word=${word/"${BASH_REMATCH[0]}"/${env[${BASH_REMATCH[1]}]:-}}
    done
    command+=("$word")
  done
  echo "${command[*]}"
  setpriv --reuid=tellora --regid=tellora --init-groups -- "${command[@]}" >"$work/tellora.log" 2>&1 &
  pid=$!
  cleanups+=("kill $pid 2>/dev/null")
  alive_and_serving() {
    kill -0 "$pid" 2>/dev/null || fail "the gateway ended: $(tail -n 30 "$work/tellora.log")"
    serving
  }
  eventually alive_and_serving || fail "no /health on port $port: $(tail -n 30 "$work/tellora.log")"
  [[ "$(stat -c %U /var/lib/tellora/tellora.db)" == tellora ]] || fail "no payment journal of user tellora"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  ((status == 0)) || fail "the gateway ended with status $status on SIGTERM: $(tail -n 30 "$work/tellora.log")"
fi

echo "== purged"
dpkg --purge tellora >"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.log")"
for path in /usr/bin/tellora "$unit" "$env_file" /etc/tellora /var/lib/tellora; do
  [[ ! -e "$path" ]] || fail "$path is left after the purge"
done
echo "PASS"
