#!/usr/bin/env python3
"""Times releases on probation under Wine: what the watch costs the new program's start, and how
soon the previous program is back after a crash; prints the Markdown block docs/benchmark.md shows
for probation.

Usage: probation_bench.py BUILD_DIR [ROUNDS]    (the win32 build folder; at least 9 rounds)

The programs are the probation scenarios' stand-ins (tests/e2e/helpers/probation_tarvex.cpp): each
logs its start, first thing, with Windows' system clock, to probation.log beside itself. Version 1
is installed; the launcher starts the updater (or a floor) and notes the time just before. Cases:
  start, without probation: version 2 without the opt-in, which calls confirm_update() (a no-op);
  start, on probation:      version 2 opting in to 3 s, which calls confirm_update();
  start, floor (b):          bench_floor_swap with the release without the opt-in: wait 1000 ms,
                             copy, rename, start;
each from the launcher's start of the program to the new tarvex.exe's start. And a crash:
  crash, on probation:      version 2 opting in, dying of an access violation at start;
  crash, floor (c):          bench_floor_rollback with the same release: it keeps version 1 as it
                             swaps, waits for the new program to end, renames version 1 back and
                             starts it;
each from the crashing program's start (its log line, just before the crash) to version 1's start;
a round in which version 1 was not put back and started is counted, not timed.
Wine's crash handling (winedbg's backtrace, the crash dialog being off) is in both. For the
release that confirms, also the time from its confirm_update() returning to the updater's end.

One unrecorded warm-up round first; then every round runs every case once, in a new random order.
"""
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from bench import Bench, machine, run_from_command_line, spread  # noqa: E402
from probation import read_log  # noqa: E402
from wine_sandbox import STAGING, STAND_INS, Environment, win  # noqa: E402

RUN_TIMEOUT = 120
LOG = "probation.log"
# name -> (program, staged stand-in, what is measured)
CASES = {
    "start, without probation": ("updater", "p2plainconfirm", "start"),
    "start, on probation": ("updater", "p2confirm", "start"),
    "start, floor (b)": ("bench_floor_swap", "p2plainconfirm", "start"),
    "crash, on probation": ("updater", "p2av", "crash"),
    "crash, floor (c)": ("bench_floor_rollback", "p2av", "crash"),
}


class Hosts:
    """What the kernel runs for the prefix's 32-bit processes (bench.Bench's way of seeing it)."""
    note_hosts = Bench.note_hosts

    def __init__(self, env):
        self.env, self.hosts = env, set()


class ProbationBench:
    def __init__(self, env, programs):
        self.env, self.programs = env, programs
        root = env.work / "probation-bench"
        self.install, self.temp, self.report = root / "install", root / "temp", root / "report.txt"
        for folder in (self.install, self.temp / "Tarvex"):
            folder.mkdir(parents=True, exist_ok=True)
        self.bytes = {name: (env.helpers / STAND_INS[name]).read_bytes()
                      for name in {"p1", *(case[1] for case in CASES.values())}}
        self.hosts = Hosts(env)
        self.last_failure = {}

    def run(self, label):
        """The case's figure in ms (and, for the release that confirms on probation, the ms from its
        confirm_update() to the updater's end)."""
        program, staged, measured = CASES[label]
        for leftover in self.install.iterdir():
            leftover.unlink()
        (self.install / "tarvex.exe").write_bytes(self.bytes["p1"])
        (self.temp / STAGING).write_bytes(self.bytes[staged])
        self.report.unlink(missing_ok=True)
        launcher = self.env.wine(self.env.helpers / "launcher.exe", win(self.report), win(self.temp) + "\\",
                                 win(self.install), win(self.programs[program]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self.hosts.hosts:
            self.hosts.note_hosts(launcher)
        try:
            launcher.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            launcher.kill()
            raise RuntimeError(f"{label}: the launcher did not finish within {RUN_TIMEOUT} s")
        fields = dict(line.split() for line in self.report.read_text().splitlines()) if self.report.exists() else {}
        if fields.get("exit") != "0":
            raise RuntimeError(f"{label}: launcher report {fields or 'missing'}")
        # The programs do not end with the updater: wait (bounded) for what each case must log.
        wanted = {"start": lambda log: any(line[0] == "end" for line in log),
                  "crash": lambda log: sum(line[0] == "start" for line in log) >= 2}[measured]
        deadline = time.monotonic() + 30
        log = read_log(self.install / LOG)
        while not wanted(log) and time.monotonic() < deadline:
            time.sleep(0.05)
            log = read_log(self.install / LOG)
        starts = [line for line in log if line[0] == "start"]
        if measured == "start":
            if [s[1] for s in starts] != [staged[1:]] or not wanted(log):
                raise RuntimeError(f"{label}: wanted one start of {staged[1:]} and its end, the log has {log}")
            if (self.install / "tarvex.exe").read_bytes() != self.bytes[staged]:
                raise RuntimeError(f"{label}: tarvex.exe is not the new release afterwards")
            confirmed = [line[2] for line in log if line[0] == "did"]
            extra = int(fields["end_ms"]) - confirmed[0] if label == "start, on probation" else None
            return starts[0][2] - int(fields["start_ms"]), extra
        # A roll-back that did not happen (or did not start version 1) is counted, not timed: the
        # block says in how many rounds it did.
        restored = (self.install / "tarvex.exe").read_bytes() == self.bytes["p1"]
        if [s[1] for s in starts] != [staged[1:], "1"] or not restored:
            self.last_failure[label] = (f"tarvex.exe {'is version 1 again' if restored else 'is the crashing release'}, "
                                        f"the starts {[s[1] for s in starts]}, the folder "
                                        f"{sorted(p.name for p in self.install.iterdir())}")
            return None, None
        return starts[1][2] - starts[0][2], None


def main(build, rounds):
    programs = {"updater": build / "updater.exe",
                **{name: build / "bench" / f"{name}.exe" for name in ("bench_floor_swap", "bench_floor_rollback")}}
    missing = [str(path) for path in programs.values() if not path.exists()]
    if missing:
        sys.exit(f"not built: {', '.join(missing)}")
    times = {label: [] for label in CASES}
    to_end = []
    failed = {label: 0 for label in CASES}
    order = random.Random()
    labels = list(CASES)
    with Environment(build, work="bench-work", prefix="bench-wineprefix") as env:
        bench = ProbationBench(env, programs)
        for round_ in range(rounds + 1):
            order.shuffle(labels)
            for label in labels:
                figure, extra = bench.run(label)
                if round_ and figure is None:
                    failed[label] += 1
                elif round_:  # round 0 warms Wine and the file caches up
                    times[label].append(figure)
                    if extra is not None:
                        to_end.append(extra)
            print(f"round {round_} of {rounds} done" + (" (warm-up)" if not round_ else ""), file=sys.stderr)
        hosts = bench.hosts.hosts
        why = bench.last_failure

    def median(label):
        return statistics.median(times[label]) if times[label] else float("nan")

    def cell(label):
        return spread(times[label]) if times[label] else "none"

    print("<!-- printed by bench/probation_bench.py: replace the whole block when refreshing -->")
    print(f"Machine: {machine(hosts)}. {rounds} rounds, each case in a new random order; "
          "each cell is min / median / max in ms.")
    print()
    print("| Start to start of the new tarvex.exe | ms | floor (b): wait, copy, rename, start | ratio of medians |")
    print("|---|---|---|---|")
    for label in ("start, without probation", "start, on probation"):
        print(f"| updater, {label[7:]} | {spread(times[label])} | {spread(times['start, floor (b)'])} | "
              f"{median(label) / median('start, floor (b)'):.3f} |")
    on, off = median("start, on probation"), median("start, without probation")
    print(f"| on probation against without | | | {on / off:.3f} ({on - off:+.0f} ms) |")
    print()
    print("| From the crashing release's start to version 1's start | ms | floor (c): keep, swap, wait, rename back, "
          "start | ratio of medians | rolled back and started |")
    print("|---|---|---|---|---|")
    print(f"| updater, on probation | {cell('crash, on probation')} | {cell('crash, floor (c)')} | "
          f"{median('crash, on probation') / median('crash, floor (c)'):.3f} | "
          f"{rounds - failed['crash, on probation']} of {rounds} rounds (floor: "
          f"{rounds - failed['crash, floor (c)']} of {rounds}) |")
    for label, text in sorted(why.items()):
        print(f"\nLast failed round of {label}: {text}.")
    print()
    print(f"From confirm_update()'s return to the updater's end (the watch ending on the word): {spread(to_end)} ms.")
    print("<!-- end of bench/probation_bench.py output -->")
    return 0


if __name__ == "__main__":
    run_from_command_line(main, __doc__)
