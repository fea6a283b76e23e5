#!/usr/bin/env bash
# End-to-end figures of gorv http, side by side in one run (bench/run e2e):
#
#   direct     client -> origin
#   gorv-ws    client -> gorv-server (plain) -> WebSocket -> gorv -> origin
#   gorv-tls   client -> gorv-server (plain listener) -> WebSocket over TLS -> gorv -> origin
#   ssh        client -> sshd's remote-forward port -> ssh connection -> ssh -R -> origin
#
# The origin is bench_e2e_tools (a 1 GiB body from memory, or "ok"); sshd runs on loopback with
# throwaway keys. Like is compared with like: gorv-ws against direct (no encryption), gorv-tls
# against ssh (both encrypt the tunnel leg only: the public client reaches gorv-server's
# --plain-listen port as it reaches sshd's forwarded port). Summary lines name=value at the end.
#
# Usage: bench/e2e.sh BUILD_DIR (a Release build folder; bench/run passes its own)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}

# Bench-only packages (Debian): the load generator and an ssh server to compare with.
need=()
for p in wrk openssh-server openssh-client curl openssl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "e2e: installing ${need[*]}" >&2
  $sudo apt-get update -q >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >&2
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGORV_TESTS=OFF -DGORV_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target gorv gorv-server bench_e2e_tools >/dev/null
bin=$(cd "$build/bin" && pwd)

# Every process here holds up to 10,000 connections.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt 10100 ]; then echo "e2e: need at least 10100 open files (ulimit -Hn)" >&2; exit 1; fi

work=$(mktemp -d /tmp/gorv-e2e-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "e2e: nothing listens on 127.0.0.1:$1" >&2
  exit 1
}
wait_text() {  # wait_text FILE TEXT [SECONDS]
  for _ in $(seq $((${3:-30} * 10))); do
    if grep -q -- "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "e2e: no '$2' in $1:" >&2
  cat "$1" >&2
  exit 1
}

# --- the four paths ---------------------------------------------------------------------------

origin_port=$(free_port)
"$bin/bench_e2e_tools" origin "$origin_port" >"$work/origin.log" 2>&1 &
pids+=($!)
wait_text "$work/origin.log" ready

token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "$token" >"$work/tokens"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,DNS:*.localhost,IP:127.0.0.1" \
  -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null

ws_port=$(free_port)
"$bin/gorv-server" --listen "127.0.0.1:$ws_port" --tokens "$work/tokens" --log-level warn >"$work/server-ws.log" 2>&1 &
server_ws_pid=$!
pids+=($!)
tls_port=$(free_port)
tls_plain_port=$(free_port)
"$bin/gorv-server" --listen "127.0.0.1:$tls_port" --plain-listen "127.0.0.1:$tls_plain_port" --tokens "$work/tokens" \
  --log-level warn --tls-cert "$work/tls.crt" --tls-key "$work/tls.key" >"$work/server-tls.log" 2>&1 &
server_tls_pid=$!
pids+=($!)
wait_port "$ws_port"
wait_port "$tls_port"
wait_port "$tls_plain_port"

# The local target is given as 127.0.0.1 (as for ssh -R below), so no name lookup per connection.
GORV_TOKEN=$token "$bin/gorv" http "127.0.0.1:$origin_port" -s bench --server "http://127.0.0.1:$ws_port" \
  >"$work/gorv-ws.out" 2>"$work/gorv-ws.err" &
gorv_ws_pid=$!
pids+=($gorv_ws_pid)
GORV_TOKEN=$token "$bin/gorv" http "127.0.0.1:$origin_port" -s bench --server "https://127.0.0.1:$tls_port" --insecure \
  >"$work/gorv-tls.out" 2>"$work/gorv-tls.err" &
gorv_tls_pid=$!
pids+=($!)
wait_text "$work/gorv-ws.out" "Public Ingress:"
wait_text "$work/gorv-tls.out" "Public Ingress:"

# sshd on loopback with throwaway keys; ssh -R forwards its port to the origin.
ssh_port=$(free_port)
fwd_port=$(free_port)
ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
cat >"$work/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
LogLevel ERROR
EOF
if [ ! -d /run/sshd ]; then
  if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; else sudo mkdir -p /run/sshd; fi
fi
/usr/sbin/sshd -D -e -f "$work/sshd_config" >"$work/sshd.log" 2>&1 &
pids+=($!)
wait_port "$ssh_port"
ssh -N -T -i "$work/user_key" -p "$ssh_port" -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
  -R "127.0.0.1:$fwd_port:127.0.0.1:$origin_port" "$(id -un)@127.0.0.1" >"$work/ssh.log" 2>&1 &
pids+=($!)
wait_port "$fwd_port"

# URL and Host header of each path.
declare -A url host
url[direct]="http://127.0.0.1:$origin_port"
host[direct]="127.0.0.1:$origin_port"
url[gorv-ws]="http://127.0.0.1:$ws_port"
host[gorv-ws]="bench.localhost:$ws_port"
url[gorv-tls]="http://127.0.0.1:$tls_plain_port"
host[gorv-tls]="bench.localhost:$tls_plain_port"
url[ssh]="http://127.0.0.1:$fwd_port"
host[ssh]="127.0.0.1:$fwd_port"
paths=(direct gorv-ws gorv-tls ssh)

for p in "${paths[@]}"; do
  got=$(curl -sk --noproxy '*' -H "Host: ${host[$p]}" "${url[$p]}/")
  if [ "$got" != "ok" ]; then echo "e2e: $p does not answer: $got" >&2; exit 1; fi
done

echo "machine: $(nproc) CPUs, $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "origin 127.0.0.1:$origin_port; $("$bin/gorv" version); $(ssh -V 2>&1)"
echo

# --- 1 GiB download, best of three ------------------------------------------------------------

declare -A dl gorv_of server_of
gorv_of[gorv-ws]=$gorv_ws_pid
gorv_of[gorv-tls]=$gorv_tls_pid
server_of[gorv-ws]=$server_ws_pid
server_of[gorv-tls]=$server_tls_pid
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
per_gib() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz / 3 }'; }
echo "1 GiB download (curl, best of 3, MB/s; for gorv, CPU seconds per GiB of gorv and gorv-server):"
for p in "${paths[@]}"; do
  best=0
  g0=0 s0=0
  if [ -n "${gorv_of[$p]:-}" ]; then g0=$(ticks "${gorv_of[$p]}"); s0=$(ticks "${server_of[$p]}"); fi
  for _ in 1 2 3; do
    s=$(curl -sk --noproxy '*' -H "Host: ${host[$p]}" -o /dev/null -w '%{speed_download} %{size_download}' "${url[$p]}/big")
    size=${s#* }
    if [ "$size" != "1073741824" ]; then echo "e2e: $p download incomplete: $size bytes" >&2; exit 1; fi
    best=$(awk -v a="$best" -v b="${s% *}" 'BEGIN { print (b > a) ? b : a }')
  done
  dl[$p]=$best
  cpu=""
  if [ -n "${gorv_of[$p]:-}" ]; then
    cpu="   gorv $(per_gib $(($(ticks "${gorv_of[$p]}") - g0))) s, gorv-server $(per_gib $(($(ticks "${server_of[$p]}") - s0))) s"
  fi
  printf '  %-9s %8.1f%s\n' "$p" "$(awk -v b="$best" 'BEGIN { print b / 1e6 }')" "$cpu"
done
echo

# --- requests per second and latency with wrk -------------------------------------------------

ms() {  # wrk's latency text (850.00us, 1.23ms, 1.05s) in milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000; print n }'
}
wrk_run() {  # wrk_run PATH OUTFILE ARGS...: keep-alive, small answers
  local p=$1 out=$2
  shift 2
  wrk "$@" --latency -H "Host: ${host[$p]}" "${url[$p]}/" >"$out" 2>&1
  if grep -q "Socket errors" "$out"; then grep "Socket errors" "$out" | sed "s/^/  $p: /"; fi
  if grep -q "Non-2xx" "$out"; then grep "Non-2xx" "$out" | sed "s/^/  $p: /"; fi
}

declare -A rps p99 rate newconn
echo "keep-alive requests per second (wrk -t2 -c50 -d10s):"
for p in "${paths[@]}"; do
  wrk_run "$p" "$work/wrk-$p.txt" -t2 -c50 -d10s
  rps[$p]=$(awk '/^Requests\/sec:/ { print $2 }' "$work/wrk-$p.txt")
  printf '  %-9s %10.0f req/s   p99 %s\n' "$p" "${rps[$p]}" "$(awk '$1 == "99%" { print $2 }' "$work/wrk-$p.txt")"
done
echo

# A fixed rate: 10 connections, each waiting 10 ms after every answer (about 1,000 req/s).
echo 'function delay() return 10 end' >"$work/paced.lua"
echo "latency at a fixed rate (wrk -t1 -c10 -d10s, 10 ms between requests per connection):"
for p in "${paths[@]}"; do
  wrk_run "$p" "$work/paced-$p.txt" -t1 -c10 -d10s -s "$work/paced.lua"
  p99[$p]=$(ms "$(awk '$1 == "99%" { print $2 }' "$work/paced-$p.txt")")
  rate[$p]=$(awk '/^Requests\/sec:/ { print $2 }' "$work/paced-$p.txt")
  printf '  %-9s %7.0f req/s   p50 %-9s p99 %-9s\n' "$p" "${rate[$p]}" \
    "$(awk '$1 == "50%" { print $2 }' "$work/paced-$p.txt")" "$(awk '$1 == "99%" { print $2 }' "$work/paced-$p.txt")"
done
echo

echo "new connections per second (wrk -t2 -c20 -d10s, Connection: close):"
for p in "${paths[@]}"; do
  wrk_run "$p" "$work/close-$p.txt" -t2 -c20 -d10s -H "Connection: close"
  newconn[$p]=$(awk '/^Requests\/sec:/ { print $2 }' "$work/close-$p.txt")
  printf '  %-9s %8.0f conn/s\n' "$p" "${newconn[$p]}"
done
echo

# --- gorv's memory with 10,000 idle public connections ---------------------------------------

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
before=$(rss_kb "$gorv_ws_pid")
mkfifo "$work/hold"
"$bin/bench_e2e_tools" idle "$ws_port" "${host[gorv-ws]}" 10000 <"$work/hold" >"$work/idle.out" 2>&1 &
idle_pid=$!
pids+=($idle_pid)
exec 7>"$work/hold"  # keeps the idle client's standard input open
wait_text "$work/idle.out" "open " 300
sleep 2  # let the last streams settle
open=$(awk '/^open/ { print $2 }' "$work/idle.out")
after=$(rss_kb "$gorv_ws_pid")
echo "gorv (plain WebSocket) resident memory: $((before / 1024)) MB before, $((after / 1024)) MB with $open idle public connections"
echo "  $(awk -v a="$after" -v b="$before" -v n="$open" 'BEGIN { printf "%.1f KB per connection above the baseline", (a - b) / n }')"
exec 7>&-
wait "$idle_pid" 2>/dev/null || true
echo

# --- summary ----------------------------------------------------------------------------------

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "e2e_download_direct_mb_s=$(awk -v b="${dl[direct]}" 'BEGIN { printf "%.1f", b / 1e6 }')"
echo "e2e_download_gorv_ws_mb_s=$(awk -v b="${dl[gorv-ws]}" 'BEGIN { printf "%.1f", b / 1e6 }')"
echo "e2e_download_gorv_tls_mb_s=$(awk -v b="${dl[gorv-tls]}" 'BEGIN { printf "%.1f", b / 1e6 }')"
echo "e2e_download_ssh_mb_s=$(awk -v b="${dl[ssh]}" 'BEGIN { printf "%.1f", b / 1e6 }')"
echo "e2e_download_vs_direct_ratio=$(ratio "${dl[gorv-ws]}" "${dl[direct]}")"
echo "e2e_download_vs_ssh_ratio=$(ratio "${dl[gorv-tls]}" "${dl[ssh]}")"
echo "e2e_rps_gorv_tls=$(printf '%.0f' "${rps[gorv-tls]}")"
echo "e2e_rps_ssh=$(printf '%.0f' "${rps[ssh]}")"
echo "e2e_rps_vs_ssh_ratio=$(ratio "${rps[gorv-tls]}" "${rps[ssh]}")"
echo "e2e_p99_ms_gorv=${p99[gorv-tls]}"
echo "e2e_p99_ms_ssh=${p99[ssh]}"
echo "e2e_new_conn_per_s=$(printf '%.0f' "${newconn[gorv-ws]}")"
echo "client_rss_10k_idle_mb=$((after / 1024))"
