# Turns what a recording build of `quorvane` wrote (scripts/order-code) into the link order of
# the released program:
#   order-code.py RECORDING_PROGRAM RECORDS_DIR RELEASED_PROGRAM OUT
# and adds what the recording cannot see (the C++ runtime's own code, which is not compiled
# here) from the page faults of a run of the released program, as `perf script` printed them:
#   order-code.py --faults RELEASED_PROGRAM FAULTS OUT
import bisect
import collections
import pathlib
import re
import subprocess
import sys


def symbols(path):
    listing = subprocess.run(["nm", "--defined-only", str(path)], capture_output=True, text=True, check=True).stdout
    return [line.split() for line in listing.splitlines() if len(line.split()) == 3]


# The compiler's copies of a function: a clone specialised for its callers (".isra.0",
# ".constprop.1", ".part.0", numbered apart in each build) and the part it predicts is seldom
# run (".cold"). Both builds have the same functions under one name without these endings.
CLONE = re.compile(r"\.(isra|constprop|part|cold)(\.\d+)?")


def function_of(name):
    return CLONE.sub("", name)


def add_faulted(released, faults, out):
    """Inserts the functions in which the program took an instruction fault, and which the list
    does not have yet, after the functions already listed (before their seldom-run parts)."""
    listed = out.read_text().split()
    known = set(listed)
    functions = sorted((int(a, 16), name) for a, kind, name in symbols(released) if kind in "tTwW")
    addresses = [a for a, _ in functions]
    segments = []  # (file offset, size, address) of each loadable segment
    for line in subprocess.run(["readelf", "-lW", str(released)], capture_output=True, text=True, check=True).stdout.splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD":
            segments.append((int(fields[1], 16), int(fields[4], 16), int(fields[2], 16)))
    mapping = re.compile(r"PERF_RECORD_MMAP2 (\d+)/\d+: \[(0x[0-9a-f]+)\((0x[0-9a-f]+)\) @ (0x[0-9a-f]+) .*\]: r-xp (\S+)$")
    fault = re.compile(r"^\s*(\d+)\s+address=(0x[0-9a-f]+) ip=(0x[0-9a-f]+) error_code=(0x[0-9a-f]+)")
    code_of = {}  # pid -> (start, length, file offset) of the program's code
    found = []
    for line in faults.read_text().splitlines():
        if m := mapping.search(line):
            if pathlib.Path(m.group(5)).resolve() == released.resolve():
                code_of[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16))
            continue
        m = fault.match(line)
        if not m or m.group(1) not in code_of or not int(m.group(4), 16) & 0x10:  # instruction fetches only
            continue
        start, length, offset = code_of[m.group(1)]
        ip = int(m.group(3), 16)
        if not start <= ip < start + length:
            continue
        file_offset = ip - start + offset
        for seg_offset, size, address in segments:
            if seg_offset <= file_offset < seg_offset + size:
                at = bisect.bisect_right(addresses, file_offset - seg_offset + address) - 1
                if at >= 0 and functions[at][1] not in known:
                    known.add(functions[at][1])
                    found.append(functions[at][1])
    hot = [name for name in listed if not name.endswith(".cold")]
    cold = [name for name in listed if name.endswith(".cold")]
    out.write_text("".join(name + "\n" for name in hot + [n for n in found if not n.endswith(".cold")] +
                           cold + [n for n in found if n.endswith(".cold")]))
    print(f"order-code: {len(found)} functions added from the page faults of a run", file=sys.stderr)


if sys.argv[1] == "--faults":
    add_faulted(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]), pathlib.Path(sys.argv[4]))
    sys.exit(0)

program, records = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
released, out = pathlib.Path(sys.argv[3]), pathlib.Path(sys.argv[4])

# Every function symbol of the recording build by its address (aliases share one).
names, start = {}, None
for address, kind, name in symbols(program):
    if name == "__executable_start":
        start = int(address, 16)
    if kind in "tTwW":
        names.setdefault(int(address, 16), []).append(name)
if start is None:
    sys.exit("order-code: the recording build has no __executable_start")

# The released program's functions under the names of the functions they are copies of. The
# recording build keeps a copy of every inline function it entered; the released program has
# most of them inlined, and only what it has is listed.
linked = collections.defaultdict(list)
for _, kind, name in symbols(released):
    if kind in "tTwW" and name not in linked[function_of(name)]:
        linked[function_of(name)].append(name)

# The agent's processes in the order they started (the bench starts them one after the other);
# the bench's own process recorded nothing of this program.
called, seen = [], set()
for record in sorted(records.glob("calls.*"), key=lambda p: int(p.suffix[1:])):
    lines = record.read_text().splitlines()
    if not lines or pathlib.Path(lines[0]).resolve() != program.resolve():
        continue
    for offset in lines[1:]:
        for name in names.get(start + int(offset, 16), []):
            function = function_of(name)
            if function in linked and function not in seen:
                seen.add(function)
                called.append(function)
if not called:
    sys.exit("order-code: the run recorded no call of the program")

# The functions called and their clones first, in the order of the first calls; then their
# seldom-run parts, together, so that an error path taken once faults in one block of them
# rather than a block of code the daemon never runs.
hot = [name for function in called for name in linked[function] if not name.endswith(".cold")]
cold = [name for function in called for name in linked[function] if name.endswith(".cold")]
out.write_text("".join(name + "\n" for name in hot + cold))
print(f"order-code: {len(hot)} functions and {len(cold)} seldom-run parts written to {out}", file=sys.stderr)
