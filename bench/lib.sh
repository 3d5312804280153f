# Shared by the benchmark scripts (source it): strict mode, the checkout as the working folder,
# the tool check and a free loopback port.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# A missing tool skips the benchmark (status 0): the benchmarks are optional on any machine.
bench_require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (QELT_BENCH=1 scripts/install-deps)"; exit 0; }
  done
}

# A missing build product is the caller's mistake, not a reason to skip.
bench_require_program() {
  [ -x "$1" ] || { echo "$2: $1 is missing"; exit 1; }
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
