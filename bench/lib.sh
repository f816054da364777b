# Shared pieces of the benchmark scripts (sourced, not run): the Release
# build, free loopback ports, an installation tree for maind, the peers
# (simulated service, FreeRADIUS, slapd, our UDP echo), process figures from
# /proc, and stopping everything by process id when the script ends.
#
# Environment:
#   ZOLMAR_BENCH_BUILD_DIR  build directory (build/bench)
#   ZOLMAR_BENCH_SOURCE_DIR source tree to build (this checkout), e.g. an
#                           export of one commit: git archive HEAD | tar -x -C DIR
#   ZOLMAR_BENCH_NO_BUILD   set: use the binaries already in the build directory
set -euo pipefail

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=../scripts/lib/slapd_conf.bash
source "$BENCH_ROOT/scripts/lib/slapd_conf.bash"
BENCH_BUILD="${ZOLMAR_BENCH_BUILD_DIR:-$BENCH_ROOT/build/bench}"
MAIND="$BENCH_BUILD/src/process/maind"
LOADGEN="$BENCH_BUILD/bench/zolmar_loadgen"
LDAPLOAD="$BENCH_BUILD/bench/zolmar_ldapload"
UDP_ECHO="$BENCH_BUILD/bench/zolmar_udp_echo"
SIM="$BENCH_ROOT/tools/zolmar_sim/server.js"
SIM_SECRET="bench-secret"
RADIUS_SECRET="testing123"
CLK_TCK="$(getconf CLK_TCK)"

BENCH_TMP="$(mktemp -d /tmp/zolmar-bench-XXXXXX)"
bench_pids=()
bench_maind_trees=()

bench_cleanup() {
  local tree pid i
  for tree in "${bench_maind_trees[@]}"; do
    maind_stop "$tree" || true
  done
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${bench_pids[$i]}"
  done
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT

log() { echo "== $*" >&2; }

# Release build (-O2, no sanitizers, no tests) of maind and the bench tools.
bench_build() {
  if [ -n "${ZOLMAR_BENCH_NO_BUILD:-}" ]; then
    return
  fi
  log "building maind and the bench tools in $BENCH_BUILD (Release, -O2)"
  local source="${ZOLMAR_BENCH_SOURCE_DIR:-$BENCH_ROOT}"
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zolmar-ccache}"
  export CCACHE_BASEDIR="$source" CCACHE_NOHASHDIR=1
  cmake -S "$source" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DZOLMAR_TESTS=OFF \
    -DZOLMAR_SANITIZE=OFF >/dev/null
  cmake --build "$BENCH_BUILD" -j2 --target maind zolmar_loadgen zolmar_ldapload zolmar_udp_echo >/dev/null
}

free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
free_tcp_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

now_s() { date +%s.%N; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Stops a process we started: SIGTERM, then SIGKILL after 5 seconds.
stop_pid() {
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# CPU seconds (user + system, all threads) a process has used so far.
cpu_seconds() {
  # Fields after the command name, which is in parentheses: utime is the 12th.
  sed 's/^.*) //' "/proc/$1/stat" | awk -v hz="$CLK_TCK" '{printf "%.2f", ($12 + $13) / hz}'
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
peak_rss_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
thread_count() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# RSS (KB) and thread count of a process, "rss threads", from one read.
rss_and_threads() { awk '/^VmRSS:/ {r = $2} /^Threads:/ {t = $2} END {print r, t}' "/proc/$1/status"; }

# Samples process $1 every 0.1 s into file $2, one "rss_kb threads" line
# each, until the process ends or the sampler is stopped (stop_pid
# $SAMPLER_PID). A short burst of threads between two samples goes unseen.
start_sampler() {
  local pid="$1" file="$2"
  : >"$file"
  (
    while kill -0 "$pid" 2>/dev/null; do
      rss_and_threads "$pid" >>"$file" 2>/dev/null || true
      sleep 0.1
    done
  ) &
  SAMPLER_PID=$!
  bench_pids+=("$SAMPLER_PID")
}
# Highest value of column $2 (1: RSS KB, 2: threads) in a sample file $1.
sampled_max() { awk -v c="$2" '$c ~ /^[0-9]+$/ && $c + 0 > m {m = $c + 0} END {print m + 0}' "$1"; }
sampled_min() {
  awk -v c="$2" '$c ~ /^[0-9]+$/ && (n++ == 0 || $c + 0 < m) {m = $c + 0} END {print m + 0}' "$1"
}

# Sets this shell's descriptor limit (inherited by maind and the peers
# started after it) to at least $1: raises the hard limit too when allowed
# (root), else stops at the hard limit. Sets DESCRIPTOR_LIMIT to the result.
raise_descriptor_limit() {
  local want="$1" hard
  hard="$(ulimit -Hn)"
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then
    ulimit -Hn "$want" 2>/dev/null || want="$hard"
  fi
  if [ "$(ulimit -Sn)" = unlimited ] || [ "$(ulimit -Sn)" -lt "$want" ]; then
    ulimit -Sn "$want"
  fi
  DESCRIPTOR_LIMIT="$(ulimit -Sn)"
}

# MAX_SERVICE_CALLS as maind kept it: $2 (the configured value) unless the
# log of tree $1 says start-up lowered it to fit the descriptor limit.
service_calls_kept() {
  local kept
  kept="$(sed -n 's/.*MAX_SERVICE_CALLS lowered from [0-9]* to \([0-9]*\),.*/\1/p' \
    "$1/logs/zolmarauthproxy.log" | tail -1)"
  echo "${kept:-$2}"
}

# One judged line: "<goal>: <figures> -> met" or "-> NOT met"; $3 is an awk
# condition on nothing but numbers, e.g. "0.41 <= 0.35".
judged() {
  local verdict
  verdict="$(awk "BEGIN {print (($3) ? \"met\" : \"NOT met\")}")"
  echo "$1: $2 -> $verdict"
}

# A value out of a key=value line of the load generator.
field() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k {print $2}'; }

# Waits until the file has a line "port N" and prints N.
wait_port_line() {
  local file="$1" i
  for i in $(seq 200); do
    if grep -q '^port ' "$file" 2>/dev/null; then
      awk '/^port / {print $2; exit}' "$file"
      return 0
    fi
    sleep 0.05
  done
  echo "no port line in $file" >&2
  return 1
}

# Our UDP echo; sets ECHO_PORT and ECHO_PID.
start_udp_echo() {
  local out="$BENCH_TMP/echo.out"
  "$UDP_ECHO" --host 127.0.0.1 --port 0 >"$out" 2>&1 &
  ECHO_PID=$!
  bench_pids+=("$ECHO_PID")
  ECHO_PORT="$(wait_port_line "$out")"
}

# The simulated service; extra arguments go to server.js. Sets SIM_PORT, SIM_PID.
start_sim() {
  local out="$BENCH_TMP/sim-$RANDOM.out"
  node "$SIM" --secret "$SIM_SECRET" --host 127.0.0.1 --port 0 "$@" >"$out" 2>&1 &
  SIM_PID=$!
  bench_pids+=("$SIM_PID")
  SIM_PORT="$(wait_port_line "$out")"
}
sim_control() {
  curl -sf -X POST -H 'Content-Type: application/json' -d "${3:-{\}}" \
    "http://127.0.0.1:$1/control/$2"
}
# first_ms/last_ms/count of one endpoint from /control/stats.
sim_stat() {
  sim_control "$1" stats | python3 -c "import json,sys; s=json.load(sys.stdin).get('$2', {}); print(s.get('$3', 0))"
}

# An installation tree for maind under $1 (bin/, config/, logs/, run/).
maind_tree() {
  local tree="$1"
  mkdir -p "$tree/bin/resources" "$tree/config/certs" "$tree/logs" "$tree/run"
  cp "$MAIND" "$tree/bin/maind"
  cp "$BENCH_ROOT/resources/dictionary" "$tree/bin/resources/dictionary"
}

# Starts maind in the tree with environment "bench" (which reads
# config/config.json: only dev and staging have files of their own) and waits until each of
# its $2 servers listens. Sets MAIND_PID.
maind_start() {
  local tree="$1" servers="${2:-1}" i listening
  bench_maind_trees+=("$tree")
  ZOLMAR_PIDFILE_DIR="$tree/run" "$tree/bin/maind" start bench
  for i in $(seq 400); do
    listening="$(grep -c 'Started listening' "$tree/logs/zolmarauthproxy.log" 2>/dev/null || true)"
    if [ -s "$tree/run/zolmarauthproxy-bench.pid" ] && [ "${listening:-0}" -ge "$servers" ]; then
      MAIND_PID="$(cat "$tree/run/zolmarauthproxy-bench.pid")"
      return 0
    fi
    sleep 0.01
  done
  echo "maind did not start; its log:" >&2
  cat "$tree/logs/zolmarauthproxy.log" >&2 || true
  return 1
}
# `maind stop`; a daemon still there after 30 s is killed by its pid.
maind_stop() {
  local tree="$1" pidfile="$1/run/zolmarauthproxy-bench.pid" pid
  [ -s "$pidfile" ] || return 0
  pid="$(cat "$pidfile")"
  if ! ZOLMAR_PIDFILE_DIR="$tree/run" timeout 30 "$tree/bin/maind" stop bench >/dev/null 2>&1; then
    echo "maind $pid did not stop within 30 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  fi
}

# FreeRADIUS 3 in the foreground without debug output (its thread pool on),
# on 127.0.0.1:$2, answering from the `files` module with the users file $3
# (default: every user gets Access-Reject; reject_delay 0). Replies carry a
# Message-Authenticator. Sets FREERADIUS_PID.
start_freeradius() {
  local dir="$1" port="$2" users="${3:-DEFAULT Auth-Type := Reject}" i
  mkdir -p "$dir"
  cat >"$dir/radiusd.conf" <<CONF
prefix = /usr
localstatedir = /var
raddbdir = $dir
confdir = \${raddbdir}
logdir = \${raddbdir}
run_dir = \${raddbdir}
libdir = /usr/lib/freeradius
pidfile = \${run_dir}/radiusd.pid
name = freeradius
proxy_requests = no
# Requests kept for duplicate detection (cleanup_delay, 5 s by default) count
# against max_requests; the default (256 per client) is far below a
# benchmark load.
max_requests = 1048576
log {
  destination = stderr
}
security {
  reject_delay = 0
  status_server = yes
}
thread pool {
  start_servers = 5
  max_servers = 32
  min_spare_servers = 3
  max_spare_servers = 10
  max_requests_per_server = 0
}
modules {
  pap {
  }
  files {
    filename = \${confdir}/users
  }
}
client bench {
  ipaddr = 127.0.0.1
  secret = $RADIUS_SECRET
  require_message_authenticator = yes
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = $port
  }
  authorize {
    update reply {
      Message-Authenticator := 0x00
    }
    files
    pap
  }
  authenticate {
    Auth-Type PAP {
      pap
    }
  }
}
CONF
  printf '%s\n' "$users" >"$dir/users"
  : >"$dir/dictionary"
  freeradius -f -d "$dir" >"$dir/stdout.log" 2>&1 &
  FREERADIUS_PID=$!
  bench_pids+=("$FREERADIUS_PID")
  printf 'Message-Authenticator = 0x00\n' >"$dir/probe.txt"
  for i in $(seq 100); do
    if radclient -q -r 1 -t 0.2 -f "$dir/probe.txt" "127.0.0.1:$port" status "$RADIUS_SECRET" \
      >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$FREERADIUS_PID" 2>/dev/null || break
  done
  echo "freeradius did not start:" >&2
  cat "$dir/stdout.log" "$dir/radius.log" >&2 2>/dev/null || true
  return 1
}

# A UDP port that is bound and never answers (an upstream server gone
# silent). Sets SILENT_PORT and SILENT_PID.
start_silent_udp() {
  local out="$BENCH_TMP/silent.out"
  python3 -u -c 'import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print("port", s.getsockname()[1])
time.sleep(1e6)' >"$out" 2>&1 &
  SILENT_PID=$!
  bench_pids+=("$SILENT_PID")
  SILENT_PORT="$(wait_port_line "$out")"
}

# slapd on 127.0.0.1 (plain LDAP) with base dc=example,dc=com, the rootdn
# cn=admin,dc=example,dc=com (password "secret") and $2 users
# uid=user<n>,ou=people with password "password" and a mail address. Sets
# SLAPD_PORT and SLAPD_PID.
start_slapd() {
  local dir="$1" users="$2" i
  mkdir -p "$dir/db"
  write_slapd_conf "$dir" secret 1073741824
  python3 - "$users" >"$dir/base.ldif" <<'PY'
import sys
print("dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n")
print("dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n")
for n in range(int(sys.argv[1])):
    print(f"dn: uid=user{n},ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
          f"uid: user{n}\ncn: user{n}\nsn: user{n}\nmail: user{n}@example.com\n"
          f"userPassword: password\n")
PY
  slapadd -q -f "$dir/slapd.conf" -l "$dir/base.ldif" >"$dir/slapadd.log" 2>&1
  SLAPD_PORT="$(free_tcp_port)"
  slapd -d 0 -h "ldap://127.0.0.1:$SLAPD_PORT/" -f "$dir/slapd.conf" >"$dir/slapd.log" 2>&1 &
  SLAPD_PID=$!
  bench_pids+=("$SLAPD_PID")
  for i in $(seq 200); do
    if ldapwhoami -x -H "ldap://127.0.0.1:$SLAPD_PORT" -D cn=admin,dc=example,dc=com -w secret \
      >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$SLAPD_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "slapd did not start:" >&2
  cat "$dir/slapd.log" >&2
  return 1
}

# Milliseconds from $3 (ms since the epoch) to the first line of maind's log
# $1 that contains $2; "-" when there is none.
log_line_after_ms() {
  python3 - "$@" <<'PY'
import sys, time
path, text, t0 = sys.argv[1], sys.argv[2], int(sys.argv[3])
for line in open(path, errors="replace"):
    if text in line:
        at = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) + int(line[20:23]) / 1000
        print(round(at * 1000 - t0))
        break
else:
    print("-")
PY
}

# Prints a table: the first argument is the header line, the others rows,
# fields separated by "|".
table() {
  { for line in "$@"; do echo "$line"; done; } | column -t -s '|'
}
