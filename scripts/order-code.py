# Turns what a recording build of `quorvane` wrote (scripts/order-code) into the link order of
# the released program: usage: order-code.py RECORDING_PROGRAM RECORDS_DIR RELEASED_PROGRAM OUT
import collections
import pathlib
import re
import subprocess
import sys

program, records = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
released, out = pathlib.Path(sys.argv[3]), pathlib.Path(sys.argv[4])


def symbols(path):
    listing = subprocess.run(["nm", "--defined-only", str(path)], capture_output=True, text=True, check=True).stdout
    return [line.split() for line in listing.splitlines() if len(line.split()) == 3]


# The compiler's copies of a function: a clone specialised for its callers (".isra.0",
# ".constprop.1", ".part.0", numbered apart in each build) and the part it predicts is seldom
# run (".cold"). Both builds have the same functions under one name without these endings.
CLONE = re.compile(r"\.(isra|constprop|part|cold)(\.\d+)?")


def function_of(name):
    return CLONE.sub("", name)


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
