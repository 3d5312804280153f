#!/usr/bin/env bash
# A fleet of agents on one machine, each against a zenoh-pico peer of its own (the
# interoperability test's peer, built out of the oracle's tree) listening on a loopback port,
# measured in one run:
#   - the bytes per second each agent's bus connection carries at idle, both ways together;
#   - fan-out: every peer puts a STATUS command at the same moment; the time until each answer
#     comes back (p50/p99), beside the anchor of the peer acknowledging its own put through the
#     same pipes in the same rounds;
#   - every peer killed and started again at once: the spread of the agents' reconnections
#     (their first "online" on the new peer) and the time until the last one is back. Goals:
#     spread over at least half the first back-off step (1 s), every agent back within 10 s.
# Nothing leaves the machine: the peers listen on free loopback ports, the control plane is
# a loopback port nobody listens on. Every process is started here and stopped by its pid.
#   bench/fleet.sh [agents] [build dir]          (default 50, build/release)
#   QELT_FLEET_IDLE_SECONDS (30), QELT_FLEET_ROUNDS (20)
source "$(dirname "$0")/lib.sh"
agents="${1:-50}"
build="${2:-build/release}"
program="$PWD/$build/quorvane"
peer="$PWD/$build/pico-peer/pico_peer"
bench_require_tools python3 ss
bench_require_program "$program" "build first"
if [ ! -x "$peer" ]; then
  echo "skipped: $peer is missing (configure with -DQELT_ZENOH_PICO_DIR, see scripts/build)"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 - "$agents" "$program" "$peer" "$work" "${QELT_FLEET_IDLE_SECONDS:-30}" "${QELT_FLEET_ROUNDS:-20}" <<'PY'
import json, os, signal, socket, subprocess, sys, threading, time

count, program, peer_program, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
idle_seconds, rounds = float(sys.argv[5]), int(sys.argv[6])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().strip()


class Peer:
    """One pico peer process at a time on a fixed port; its output lines with their arrival time."""

    def __init__(self, index, port):
        self.index, self.port = index, port
        self.fifo = os.path.join(work, f"peer-{index}.cmd")
        os.mkfifo(self.fifo, 0o600)
        self.cond = threading.Condition()
        self.proc, self.commands = None, None
        self.events = []  # (monotonic time, kind, key, text)

    def start(self):
        with self.cond:
            self.events = []
        self.proc = subprocess.Popen([peer_program, f"tcp/127.0.0.1:{self.port}", "ulmex/**", self.fifo],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def _read(self, proc):
        for raw in proc.stdout:
            now = time.monotonic()
            line = raw.decode(errors="replace").rstrip("\n")
            kind, key, text = line, "", ""
            if line.startswith("sample "):
                _, key, payload = line.split(" ", 2)
                kind = "sample"
                # Only the lifecycle records are read; the rest are told apart by their keys.
                if key.endswith("/status") and len(payload) < 512:
                    text = bytes.fromhex(payload).decode(errors="replace")
            with self.cond:
                self.events.append((now, kind, key, text))
                self.cond.notify_all()

    def wait(self, predicate, limit):
        """The time of the first event that satisfies predicate, or None after limit seconds."""
        end = time.monotonic() + limit
        with self.cond:
            while True:
                for event in self.events:
                    if predicate(event):
                        return event[0]
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def ready(self, limit=20):
        if self.wait(lambda e: e[1] == "ready", limit) is None:
            return False
        if self.commands is None:
            self.commands = os.open(self.fifo, os.O_WRONLY)
        return True

    def put(self, key, payload):
        os.write(self.commands, f"put {key} {payload.encode().hex()}\n".encode())

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Agent:
    def __init__(self, index, peer_port, api_port):
        self.device = f"fleet-{index}"
        base = os.path.join(work, f"agent-{index}")
        home, root, run = f"{base}/home", f"{base}/root", f"{base}/run"
        for d in (home, run):
            os.makedirs(d, mode=0o700)
        os.makedirs(root, mode=0o700)
        api = f"http://127.0.0.1:{api_port}"
        session = {
            "schema_version": 3,
            "identity": {"device_id": self.device, "api_key": f"key-{index}", "api_url": f"{api}/api/v1"},
            "transport": {"kind": "zenoh", "endpoints": [f"tcp/127.0.0.1:{peer_port}"], "username": "", "password": ""},
            "created_unix": 1700000000,
        }
        fd = os.open(f"{root}/session.json", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, json.dumps(session).encode())
        os.close(fd)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_STATE_HOME=f"{home}/.local/state", XDG_CACHE_HOME=f"{home}/.cache", XDG_RUNTIME_DIR=run,
                   QELT_ROOT=root, QELT_LOG="warn", QELT_CONTROL_URL=api, QELT_API_BASE=f"{api}/api/v1",
                   QELT_RELEASE_BASE=f"{api}/releases", QELT_VERSION_CHECK_URL=f"{api}/api/v1/latest-version",
                   QUORVANE_ARTIFACT_BASE=api, QELT_SERVE_PORT=str(free_port()),
                   QELT_STT_BACKEND_PORT=str(free_port()))
        self.log = open(f"{base}/agent.log", "wb")
        self.proc = subprocess.Popen([program, "run"], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def online(after=0.0):
    def wanted(event):
        return (event[0] >= after and event[1] == "sample" and event[2].endswith("/status")
                and '"online"' in event[3])
    return wanted


def bus_bytes(ports):
    """Bytes sent and received so far on the agents' ends of their bus connections."""
    out = subprocess.run(["ss", "-tinH", "state", "established"], capture_output=True, text=True).stdout
    total, counting = 0, False
    for line in out.splitlines():
        if line and not line[0].isspace():
            fields = line.split()
            counting = len(fields) >= 4 and fields[-1].rsplit(":", 1)[-1].isdigit() and \
                int(fields[-1].rsplit(":", 1)[-1]) in ports
            continue
        if counting:
            for item in line.split():
                if item.startswith(("bytes_sent:", "bytes_received:")):
                    total += int(item.split(":", 1)[1])
    return total


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


peers, fleet = [], []
try:
    print(f"fleet of {count} agents, one zenoh-pico peer each; load at start: {loadavg()}")
    api_port = free_port()  # nothing listens: control-plane calls fail at once, on loopback
    for i in range(count):
        peers.append(Peer(i, free_port()))
        peers[-1].start()
    for p in peers:
        if not p.ready():
            sys.exit(f"peer {p.index} did not come up")
    started = time.monotonic()
    for i, p in enumerate(peers):
        fleet.append(Agent(i, p.port, api_port))
    for p in peers:
        if p.wait(online(), 60) is None:
            sys.exit(f"agent {p.index} never announced itself online")
    print(f"  all online {time.monotonic() - started:.1f} s after the first start")

    # Idle: keep-alives and the metrics samples, nothing else asked of the agents.
    ports = {p.port for p in peers}
    time.sleep(5)
    before = bus_bytes(ports)
    time.sleep(idle_seconds)
    idle = (bus_bytes(ports) - before) / idle_seconds / count

    # Fan-out rounds: one command per peer at the same moment.
    answers, anchors = [], []
    for r in range(rounds):
        sent = {}
        for p in peers:
            cid = f"f{r}-{p.index}"
            sent[p.index] = time.monotonic()
            p.put(f"ulmex/devices/fleet-{p.index}/commands/inbox", json.dumps({"id": cid, "type": "STATUS"}))
        for p in peers:
            cid = f"f{r}-{p.index}"
            key = f"ulmex/devices/fleet-{p.index}/commands/{cid}/result"
            t0 = sent[p.index]
            got = p.wait(lambda e, key=key: e[1] == "sample" and e[2] == key, 10)
            acked = p.wait(lambda e, t0=t0: e[0] >= t0 and e[1] == "put ok", 10)
            if got is None or acked is None:
                sys.exit(f"round {r}: agent {p.index} did not answer")
            answers.append(got - t0)
            anchors.append(acked - t0)
        time.sleep(0.2)

    # Every peer gone and back at once; the agents have been connected for well over 30 s.
    load_before_restart = loadavg()
    killed = time.monotonic()
    for p in peers:
        p.kill()
    for p in peers:
        p.start()
    for p in peers:
        if not p.ready():
            sys.exit(f"peer {p.index} did not come up again")
    all_ready = time.monotonic() - killed
    back = []
    for p in peers:
        t = p.wait(online(killed), 60)
        if t is None:
            sys.exit(f"agent {p.index} did not come back within 60 s")
        back.append(t - killed)
    spread, healed = max(back) - min(back), max(back)

    ms = lambda s: s * 1000
    p50, p99 = percentile(answers, 50), percentile(answers, 99)
    a50, a99 = percentile(anchors, 50), percentile(anchors, 99)
    print(f"\n  {'measure':<52} {'figure':>12}   goal")
    print(f"  {'bus bytes/s per agent at idle (both ways)':<52} {idle:>10.1f} B   -")
    print(f"  {'fan-out answer p50 / p99':<52} {ms(p50):>6.1f} / {ms(p99):.1f} ms   -")
    print(f"  {'anchor: the peer acknowledging its own put, p50 / p99':<52} {ms(a50):>6.1f} / {ms(a99):.1f} ms   -")
    print(f"  {'answer / anchor, p50':<52} {p50 / a50:>10.1f} x   -")
    print(f"  {'peers all listening again after the kill':<52} {ms(all_ready):>9.0f} ms   -")
    print(f"  {'first agent back / last agent back':<52} {min(back):>6.2f} / {max(back):.2f} s   last <= 10 s")
    print(f"  {'spread of the reconnections':<52} {spread:>10.2f} s   >= 1 s")
    print(f"\n  load before the restart: {load_before_restart}; at the end: {loadavg()}")
    print(f"  {rounds} fan-out rounds, {idle_seconds:.0f} s idle")
finally:
    for a in fleet:
        a.stop()
    for p in peers:
        p.kill()
PY
