#!/usr/bin/env bash
# The serving gateway under wrk, side by side in one run with nginx as a reverse proxy in front
# of the same fast fake engine and with a direct connection to that engine:
#   - small chat completions: throughput ratio to nginx, latency added over the direct path
#     (p50, p99);
#   - server-sent event streams: delay the gateway and nginx add per event, and to the first
#     event;
#   - resident memory with 10,000 open idle connections, of the gateway and of nginx, and the
#     gateway's once they have closed.
# Needs a build with -DQELT_BUILD_BENCH=ON, wrk and nginx (QELT_BENCH=1 scripts/install-deps).
#   bench/gateway_bench.sh [build dir]       (default build/release)
source "$(dirname "$0")/lib.sh"
build="${1:-build/release}"
server_bin="$build/bench/gateway_bench_server"
bench_require_tools wrk nginx python3
bench_require_program "$server_bin" "build with -DQELT_BUILD_BENCH=ON first"

work="$(mktemp -d)"
events="${QELT_BENCH_EVENTS:-50}"
duration="${QELT_BENCH_SECONDS:-5}"
rounds="${QELT_BENCH_ROUNDS:-3}"
connections="${QELT_BENCH_CONNECTIONS:-32}"
# The gateway's event loops and nginx's worker processes: the same number, for a fair ratio.
loops="${QELT_BENCH_LOOPS:-2}"
engine_threads=4
wrk_threads=2
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  exec 4>&- 2>/dev/null || true
  [ -n "${engine_pid:-}" ] && kill "$engine_pid" 2>/dev/null || true
  [ -n "${gateway_pid:-}" ] && kill "$gateway_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The engine, the proxy under test and wrk each on cores of their own when there are enough,
# so that none of them takes the others' time: "taskset -c LIST" prefixes, else nothing.
cores=$(nproc)
pin_engine=(); pin_proxy=(); pin_wrk=()
if command -v taskset >/dev/null && [ "$cores" -ge $((engine_threads + loops + wrk_threads)) ]; then
  pin_engine=(taskset -c "0-$((engine_threads - 1))")
  pin_proxy=(taskset -c "$engine_threads-$((engine_threads + loops - 1))")
  pin_wrk=(taskset -c "$((engine_threads + loops))-$((engine_threads + loops + wrk_threads - 1))")
fi

mkfifo "$work/engine.stdin" "$work/gateway.stdin"
QELT_BENCH_EVENTS="$events" "${pin_engine[@]}" "$server_bin" engine "$engine_threads" <"$work/engine.stdin" >"$work/engine" &
engine_pid=$!
exec 3>"$work/engine.stdin"
for _ in $(seq 100); do grep -q upstream= "$work/engine" 2>/dev/null && break; sleep 0.1; done
read -r upstream_kv _ <"$work/engine"
upstream="${upstream_kv#upstream=}"
QELT_LOG="${QELT_LOG:-warn}" "${pin_proxy[@]}" "$server_bin" gateway "$upstream" "$loops" <"$work/gateway.stdin" >"$work/gateway" &
gateway_pid=$!
exec 4>"$work/gateway.stdin"
for _ in $(seq 100); do grep -q gateway= "$work/gateway" 2>/dev/null && break; sleep 0.1; done
read -r gateway_kv pid_kv <"$work/gateway"
gateway="${gateway_kv#gateway=}"; pid="${pid_kv#pid=}"
nginx_port=$(bench_free_port)

cat >"$work/nginx.conf" <<CONF
worker_processes $loops;
pid $work/nginx.pid;
error_log $work/error.log error;
events { worker_connections 8192; }
http {
  access_log off;
  upstream engine { server 127.0.0.1:$upstream; keepalive 128; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://engine;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
mkdir -p "$work/logs"
"${pin_proxy[@]}" nginx -p "$work" -c "$work/nginx.conf"

cat >"$work/chat.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"m","messages":[{"role":"user","content":"hi"}]}'
LUA
cat >"$work/sse.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}'
LUA

# "rps p50_us p99_us" of one wrk run: measure PORT SCRIPT THREADS CONNECTIONS; wrk's own
# report stays in $work/wrk.out.
measure() {
  "${pin_wrk[@]}" wrk -t"$3" -c"$4" -d"${duration}s" --latency -s "$2" "http://127.0.0.1:$1/v1/chat/completions" |
    tee "$work/wrk.out" | python3 -c '
import re, sys
text = sys.stdin.read()
units = {"us": 1, "ms": 1000, "s": 1000000}
def lat(p):
    m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % p, text, re.M)
    return float(m.group(1)) * units[m.group(2)]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
failed = re.search(r"Non-2xx or 3xx responses:\s+(\d+)|Socket errors:.*", text)
if failed:
    sys.stderr.write("warning: %s\n" % failed.group(0))
print(rps, lat(50), lat(99))'
}

# Median microseconds from sending a streamed request to its first event, over one kept-alive
# connection: first_event PORT COUNT.
first_event() {
  "${pin_wrk[@]}" python3 - "$1" "$2" <<'PY'
import socket, statistics, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
body = b'{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}'
request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s
# nginx ends a kept-alive connection after its thousandth request: a closed one is opened anew.
s = connect()
times = []
while len(times) < count:
    started = time.perf_counter_ns()
    s.sendall(request)
    received, first = b"", None
    while not received.endswith(b"0\r\n\r\n"):
        piece = s.recv(65536)
        if not piece:
            break
        received += piece
        if first is None and b"data:" in received:
            first = time.perf_counter_ns()
    if not received.endswith(b"0\r\n\r\n"):
        s.close()
        s = connect()
        continue
    times.append((first - started) / 1000)
print(statistics.median(times))
PY
}

median() { python3 -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# Nanoseconds of CPU that the processes given have used so far, every thread counted: on a
# shared machine the rate of requests also measures the neighbours, the time each one costs
# does not.
cpu_ns() {
  local total=0 pid task
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      read -r run _ <"$task/schedstat" 2>/dev/null || continue
      total=$((total + run))
    done
  done
  echo "$total"
}
requests_of() { grep -oP '\d+(?= requests in)' "$1"; }
nginx_workers=$(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')

# Throughput with as many connections for every server; latency with one connection, a rate
# below every saturation point, where it is the time a request takes rather than its queue.
declare -a cpu_ratio ratio p50_added p99_added nginx_p50_added nginx_p99_added sse_added nginx_sse_added
declare -a first_added nginx_first_added
for round in $(seq "$rounds"); do
  read -r d_rps _ _ <<<"$(measure "$upstream" "$work/chat.lua" "$wrk_threads" "$connections")"
  before=$(cpu_ns $nginx_workers)
  read -r n_rps _ _ <<<"$(measure "$nginx_port" "$work/chat.lua" "$wrk_threads" "$connections")"
  n_cpu=$(( ($(cpu_ns $nginx_workers) - before) / $(requests_of "$work/wrk.out") ))
  before=$(cpu_ns "$pid")
  read -r g_rps _ _ <<<"$(measure "$gateway" "$work/chat.lua" "$wrk_threads" "$connections")"
  g_cpu=$(( ($(cpu_ns "$pid") - before) / $(requests_of "$work/wrk.out") ))
  cpu_ratio+=("$(python3 -c "print($g_cpu / $n_cpu)")")
  read -r _ d_p50 d_p99 <<<"$(measure "$upstream" "$work/chat.lua" 1 1)"
  read -r _ n_p50 n_p99 <<<"$(measure "$nginx_port" "$work/chat.lua" 1 1)"
  read -r _ g_p50 g_p99 <<<"$(measure "$gateway" "$work/chat.lua" 1 1)"
  read -r _ ds_p50 _ <<<"$(measure "$upstream" "$work/sse.lua" 1 1)"
  read -r _ gs_p50 _ <<<"$(measure "$gateway" "$work/sse.lua" 1 1)"
  read -r _ ns_p50 _ <<<"$(measure "$nginx_port" "$work/sse.lua" 1 1)"
  d_first=$(first_event "$upstream" 2000); n_first=$(first_event "$nginx_port" 2000); g_first=$(first_event "$gateway" 2000)
  first_added+=("$(python3 -c "print($g_first - $d_first)")")
  nginx_first_added+=("$(python3 -c "print($n_first - $d_first)")")
  nginx_sse_added+=("$(python3 -c "print(($ns_p50 - $ds_p50) / ($events + 1))")")
  ratio+=("$(python3 -c "print($g_rps / $n_rps)")")
  p50_added+=("$(python3 -c "print($g_p50 - $d_p50)")")
  p99_added+=("$(python3 -c "print($g_p99 - $d_p99)")")
  nginx_p50_added+=("$(python3 -c "print($n_p50 - $d_p50)")")
  nginx_p99_added+=("$(python3 -c "print($n_p99 - $d_p99)")")
  sse_added+=("$(python3 -c "print(($gs_p50 - $ds_p50) / ($events + 1))")")
  echo "round $round: $connections connections: direct ${d_rps} req/s, nginx ${n_rps} req/s, gateway ${g_rps} req/s;" \
       "1 connection: p50/p99 direct ${d_p50}/${d_p99} us, nginx ${n_p50}/${n_p99} us, gateway ${g_p50}/${g_p99} us;" \
       "SSE p50 direct ${ds_p50} us, nginx ${ns_p50} us, gateway ${gs_p50} us;" \
       "first event p50 direct ${d_first} us, nginx ${n_first} us, gateway ${g_first} us;" \
       "CPU per request nginx ${n_cpu} ns, gateway ${g_cpu} ns"
done

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
rss_sum_kib() { local total=0 p; for p in "$@"; do total=$((total + $(rss_kib "$p"))); done; echo "$total"; }
# Holds 10,000 idle connections to PORT for a while; its pid in $holder.
hold_idle() {
  python3 - "$1" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
held = []
for _ in range(10000):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    held.append(s)
time.sleep(8)
PY
  holder=$!
}
before=$(rss_kib "$pid")
hold_idle "$gateway"
sleep 5
after=$(rss_kib "$pid")
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
sleep 2
closed=$(rss_kib "$pid")
n_before=$(rss_sum_kib $nginx_workers)
hold_idle "$nginx_port"
sleep 5
n_after=$(rss_sum_kib $nginx_workers)
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

echo
echo "$loops event loops and nginx workers, $connections connections${pin_proxy:+, engine, proxy and wrk on cores apart}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "throughput, gateway / nginx (goal >= 0.8):                 $(median "${ratio[@]}")"
echo "CPU time per request, gateway / nginx (goal <= 1.25):      $(median "${cpu_ratio[@]}")"
echo "added latency p50 over direct, us (goal <= nginx's + 30):  $(median "${p50_added[@]}"), nginx $(median "${nginx_p50_added[@]}")"
echo "added latency p99 over direct, us:                         $(median "${p99_added[@]}"), nginx $(median "${nginx_p99_added[@]}")"
echo "added to the first event, us (goal <= nginx's + 50):       $(median "${first_added[@]}"), nginx $(median "${nginx_first_added[@]}")"
echo "added delay per SSE event, us (goal <= nginx's):           $(median "${sse_added[@]}"), nginx $(median "${nginx_sse_added[@]}")"
echo "resident memory: $((before / 1024)) MiB idle, $((after / 1024)) MiB with 10,000 idle connections" \
     "($(( (after - before) * 1024 / 10000 )) bytes each, goal <= 1024), $((closed / 1024)) MiB once they closed" \
     "($(( closed - before )) KiB above idle);" \
     "nginx $(( (n_after - n_before) * 1024 / 10000 )) bytes each"
