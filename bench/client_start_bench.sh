#!/usr/bin/env bash
# Start-up of the command-line client, side by side in one run with hyperfine:
#   - `quorvane status` against socat making the same exchange on the same control socket
#     (one request line, one reply line); goal: within 1.5x of socat;
#   - `quorvane --version` against /bin/true, the cost of starting any program; goal: < 5 ms.
# The agent runs on a fresh data root waiting for its set-up. Needs hyperfine and socat
# (QELT_BENCH=1 scripts/install-deps).
#   bench/client_start_bench.sh [build dir]       (default build/release)
source "$(dirname "$0")/lib.sh"
build="${1:-build/release}"
program="$PWD/$build/quorvane"
bench_require_tools hyperfine socat python3
bench_require_program "$program" "build first"

work="$(mktemp -d)"
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state" XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
export QELT_ROOT="$work/root" QELT_LOG=error
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# No serving port is needed; a free one keeps the agent from meeting another.
QELT_SERVE_PORT=$(bench_free_port) \
  "$program" run >"$work/agent.log" 2>&1 &
agent_pid=$!
socket="$QELT_ROOT/state/quorvane.sock"
for _ in $(seq 400); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "the agent did not open $socket"; cat "$work/agent.log"; exit 1; }

# socat reads the request line from a file and writes the reply to its standard output.
printf '"Status"\n' >"$work/request"
runs="${QELT_BENCH_RUNS:-300}"
hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/times.json" \
  -n "quorvane status" "$program status" \
  -n "socat, the same exchange" "socat -t5 GOPEN:$work/request!!STDOUT UNIX-CONNECT:$socket" \
  -n "quorvane --version" "$program --version" \
  -n "/bin/true" "/bin/true" >"$work/hyperfine.txt"

python3 - "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
def ms(name): return results[name]["median"] * 1000
status, socat, version, true = ms("quorvane status"), ms("socat, the same exchange"), ms("quorvane --version"), ms("/bin/true")
print("client start-up (median of hyperfine runs, same run)\n")
print(f"  {'measure':<40} {'figure':>12}   goal")
print(f"  {'quorvane status':<40} {status:>9.2f} ms   -")
print(f"  {'socat, the same exchange':<40} {socat:>9.2f} ms   -")
print(f"  {'status / socat':<40} {status / socat:>10.2f} x   <= 1.5 x")
print(f"  {'quorvane --version':<40} {version:>9.2f} ms   < 5 ms")
print(f"  {'/bin/true (starting any program)':<40} {true:>9.2f} ms   -")
print(f"  {'--version / /bin/true':<40} {version / true:>10.2f} x   -")
PY
