#!/usr/bin/env python3
"""Times the real updater.exe under Wine against floor programs and prints the
Markdown block the README shows (a header line and the table).

Usage: bench.py BUILD_DIR [ROUNDS]    (the win32 build folder; at least 9 rounds)

Every figure is start to start: from the launcher's start of the program (the
updater or a floor) to the start of tarvex.exe, both read from Windows' system
clock, by the launcher just before it starts the program and by the stand-in
for tarvex.exe first thing in main. So the updater and its floors are timed by the
same clock in the same way, Wine's process start included.

Floors (bench/floor.cpp), each doing the unavoidable work and nothing else:
  (a) wait 1000 ms, start tarvex.exe;
  (b) wait 1000 ms, copy the staged file into the installation folder under a
      temporary name (CopyFileW), rename it over tarvex.exe (MoveFileExW with
      MOVEFILE_REPLACE_EXISTING), start tarvex.exe.
Cases: nothing staged (updater vs (a)); swaps of a 1 MiB and a 64 MiB
tarvex.exe staged on the installation's volume and on another one, drive T: on
a tmpfs (updater vs (b)). One unrecorded warm-up round first; then every round
runs every program in every case once, in a new random order.
"""
import dataclasses
import os
import platform
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from wine_sandbox import START_LOG, STAGING, Environment, win  # noqa: E402

MIB = 1 << 20
RUN_TIMEOUT = 300  # seconds for one launcher run, the program it starts included


@dataclasses.dataclass(frozen=True)
class Case:
    label: str
    size: int = 0  # bytes of each tarvex.exe; 0: the stand-in as built
    staged: str = ""  # "", "same volume" or "other volume"

    @property
    def floor(self):
        return "bench_floor_swap" if self.staged else "bench_floor_start"


CASES = [Case("nothing staged")] + [
    Case(f"swap of {size // MIB} MiB, staged on the {volume}", size, volume)
    for size in (MIB, 64 * MIB) for volume in ("same volume", "other volume")]
FLOOR_NAMES = {"bench_floor_start": "(a) wait, start",
               "bench_floor_swap": "(b) wait, copy, rename, start"}


class Bench:
    def __init__(self, env):
        self.env = env
        root = env.work / "bench"
        self.install = root / "install"
        self.temps = {"same volume": root / "temp", "other volume": env.other_volume / "bench-temp"}
        for folder in [self.install] + [temp / "Tarvex" for temp in self.temps.values()]:
            folder.mkdir(parents=True, exist_ok=True)
        self.report = root / "report.txt"
        self.base = {1: (env.helpers / "tarvex_v1.exe").read_bytes(), 2: (env.helpers / "tarvex_v2.exe").read_bytes()}
        self.padded = {}
        self.hosts = set()  # the executables the kernel ran for Wine's 32-bit processes

    def program(self, version, size):
        """The stand-in of that version, padded to `size` bytes with data of its own (still runnable)."""
        key = (version, size)
        if key not in self.padded:
            base = self.base[version]
            self.padded[key] = base + random.Random(f"{version}/{size}").randbytes(max(size - len(base), 0))
        return self.padded[key]

    def run(self, program, case):
        """Milliseconds from the launcher's start of `program` to the start of tarvex.exe."""
        for leftover in self.install.iterdir():
            leftover.unlink()
        (self.install / "tarvex.exe").write_bytes(self.program(1, case.size))
        temp = self.temps[case.staged or "same volume"]
        staged = temp / STAGING
        staged.unlink(missing_ok=True)
        if case.staged:
            staged.write_bytes(self.program(2, case.size))
        self.report.unlink(missing_ok=True)
        os.sync()  # no earlier writes of ours left for the program to wait for
        launcher = self.env.wine(self.env.helpers / "launcher.exe", win(self.report),
                                 self.env.windows_path(temp) + "\\", win(self.install), win(program),
                                 env=dict(self.env.env, TARVEX_E2E_LOG=win(self.install / START_LOG)),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self.hosts:
            self.note_hosts(launcher)
        try:
            launcher.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            launcher.kill()
            raise RuntimeError(f"{program.name} ({case.label}) did not finish within {RUN_TIMEOUT} s")
        fields = dict(line.split() for line in self.report.read_text().splitlines()) if self.report.exists() else {}
        if fields.get("exit") != "0":
            raise RuntimeError(f"{program.name} ({case.label}): launcher report {fields or 'missing'}")
        starts = self.starts(wanted=1)
        staged.unlink(missing_ok=True)
        version = 2 if case.staged else 1
        if len(starts) != 1 or starts[0][0] != str(version):
            raise RuntimeError(f"{program.name} ({case.label}): wanted one start of v{version}, the log has {starts}")
        if (self.install / "tarvex.exe").read_bytes() != self.program(version, case.size):
            raise RuntimeError(f"{program.name} ({case.label}): tarvex.exe is not v{version} afterwards")
        left = sorted({p.name for p in self.install.iterdir()} - {"tarvex.exe", START_LOG})
        if left:
            raise RuntimeError(f"{program.name} ({case.label}) left {left} in the installation folder")
        return int(starts[0][1]) - int(fields["start_ms"])

    def starts(self, wanted):
        """The stand-in's log lines; the program does not wait for tarvex.exe, so it may log a moment later."""
        log = self.install / START_LOG
        deadline = time.monotonic() + 30
        while True:
            lines = log.read_text(errors="replace").splitlines() if log.exists() else []
            if len(lines) >= wanted or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        time.sleep(0.1)  # a second start would show up now
        lines = log.read_text(errors="replace").splitlines() if log.exists() else []
        return [line.split("\t") for line in lines]

    def note_hosts(self, process):
        """Records what the kernel runs for this prefix's 32-bit Wine processes: Wine's loader itself, or an
        emulator hosting it. Any process mapping Wine's ntdll is one, whatever started it."""
        marker = f"WINEPREFIX={self.env.env['WINEPREFIX']}".encode()
        deadline = time.monotonic() + 10
        while not self.hosts and process.poll() is None and time.monotonic() < deadline:
            for proc in Path("/proc").iterdir():
                try:
                    if not proc.name.isdigit() or marker not in (proc / "environ").read_bytes().split(b"\0"):
                        continue
                    if any("/wine/" in line and "ntdll" in line
                           for line in (proc / "maps").read_text(errors="replace").splitlines()):
                        self.hosts.add(os.readlink(proc / "exe"))
                except OSError:  # gone meanwhile, or not ours to read
                    continue
            time.sleep(0.05)


def elf_class(path):
    with open(path, "rb") as f:
        head = f.read(5)
    return {1: 32, 2: 64}.get(head[4]) if head[:4] == b"\x7fELF" else None


def binfmt_entry(interpreter):
    """The name of the enabled binfmt_misc entry that runs programs through `interpreter`, if any."""
    folder = Path("/proc/sys/fs/binfmt_misc")
    try:
        entries = [p for p in folder.iterdir() if p.name not in ("register", "status")]
    except OSError:
        return None
    for entry in entries:
        lines = entry.read_text(errors="replace").splitlines()
        if lines[:1] == ["enabled"] and f"interpreter {interpreter}" in lines:
            return entry.name
    return None


def how_32bit_code_ran(hosts):
    """'natively' or 'emulated, ...', from what the kernel ran for the Wine processes of this benchmark."""
    if not hosts:
        raise RuntimeError("could not see how Wine's 32-bit processes ran")
    kinds = []
    for host in sorted(hosts):
        if elf_class(host) == 32:
            kinds.append("natively")
            continue
        version = subprocess.run([host, "--version"], capture_output=True, text=True, timeout=60).stdout
        version = (version.splitlines() or [Path(host).name])[0]
        entry = binfmt_entry(host)
        kinds.append(f"emulated, through {version}" + (f" via binfmt_misc (entry {entry})" if entry else f" ({host})"))
    return "; ".join(kinds)


def machine(hosts):
    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), platform.processor())
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True, timeout=120).stdout.strip()
    return (f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}, {wine}; "
            f"32-bit x86 code ran {how_32bit_code_ran(hosts)}")


def spread(values):
    return f"{min(values)} / {statistics.median(values):.0f} / {max(values)}"


def main(build, rounds):
    programs = {"updater": build / "updater.exe",
                **{floor: build / "bench" / f"{floor}.exe" for floor in FLOOR_NAMES}}
    missing = [str(path) for path in programs.values() if not path.exists()]
    if missing:
        sys.exit(f"not built: {', '.join(missing)}")
    runs = [(name, case) for case in CASES for name in ("updater", case.floor)]
    times = {run: [] for run in runs}
    order = random.Random()
    with Environment(build, work="bench-work", prefix="bench-wineprefix") as env:
        bench = Bench(env)
        for round_ in range(rounds + 1):
            order.shuffle(runs)
            for name, case in runs:
                elapsed = bench.run(programs[name], case)
                if round_:  # round 0 warms Wine and the file caches up
                    times[(name, case)].append(elapsed)
            print(f"round {round_} of {rounds} done" + (" (warm-up)" if not round_ else ""), file=sys.stderr)
        hosts = bench.hosts

    print("<!-- printed by bench/run.sh: replace the whole block when refreshing -->")
    print(f"Machine: {machine(hosts)}. {rounds} rounds, each case in a new random order; "
          "each cell is min / median / max in ms.")
    print()
    print("| Start to start of tarvex.exe | updater | floor | floor's work | difference of medians | ratio |")
    print("|---|---|---|---|---|---|")
    for case in CASES:
        mine, floor = times[("updater", case)], times[(case.floor, case)]
        difference = statistics.median(mine) - statistics.median(floor)
        print(f"| {case.label} | {spread(mine)} | {spread(floor)} | {FLOOR_NAMES[case.floor]} | "
              f"{difference:+.0f} ms | {statistics.median(mine) / statistics.median(floor):.3f} |")
    print("<!-- end of bench/run.sh output -->")
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    if rounds < 9:
        sys.exit("at least 9 rounds, for a median worth the name")
    sys.exit(main(Path(sys.argv[1]).resolve(), rounds))
