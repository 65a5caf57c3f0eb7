#!/usr/bin/env python3
"""Times the real updater.exe under Wine against floor programs and prints the
Markdown block docs/benchmark.md shows (a header line and the table).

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
a tmpfs (updater vs (b)).

Signed releases: the same swaps of 1 MiB and 64 MiB staged on the same volume,
with the installed and the staged program both signed with one key (padded to
the size first, then signed, as signing appends the signature), timed start to
start against the unsigned swap of the same round. And what the check costs by
itself: bench_signature_check.exe times, in one process, the verification the
updater makes of one file (WinVerifyTrust) and one plain SHA-256 pass over the
same file, in a fresh process (the verification first, DLL loading included, as
in the updater) and then further ones. The last table divides the signed swap's
extra time over the unsigned one by one such fresh verification: the updater
verifies once, the new copy, so about 1 is the floor. The key
and its certificate authority are made for the run with openssl in a temporary
folder, removed afterwards; the programs are signed with osslsigncode.

One unrecorded warm-up round first; then every round runs every program in
every case once, in a new random order.
"""
import dataclasses
import hashlib
import os
import platform
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from code_signing import Signer  # noqa: E402
from wine_sandbox import START_LOG, STAGING, Environment, win  # noqa: E402

MIB = 1 << 20
RUN_TIMEOUT = 300  # seconds for one launcher run, the program it starts included
CHECKS_PER_PROCESS = 4  # bench_signature_check's rounds: the first in its process, then further ones
# What WinVerifyTrust may answer for a file the updater accepts: verified, or verified with the
# revocation status unknown (nothing in the cache; the updater does not refuse for that).
VERIFIED = {0, 0x800B010E}
SIGNATURE_CHECK = "bench_signature_check"


@dataclasses.dataclass(frozen=True)
class Case:
    label: str
    size: int = 0  # bytes of each tarvex.exe; 0: the stand-in as built
    staged: str = ""  # "", "same volume" or "other volume"
    signed: bool = False  # installed and staged program signed with the same key

    @property
    def floor(self):
        if self.signed:
            return None  # held against the unsigned swap instead
        return "bench_floor_swap" if self.staged else "bench_floor_start"


SIZES = (MIB, 64 * MIB)
CASES = [Case("nothing staged")] + [
    Case(f"swap of {size // MIB} MiB, staged on the {volume}", size, volume)
    for size in SIZES for volume in ("same volume", "other volume")]
SIGNED_CASES = {size: Case(f"signed swap of {size // MIB} MiB, staged on the same volume", size, "same volume", True)
                for size in SIZES}
UNSIGNED_CASES = {case.size: case for case in CASES if case.staged == "same volume"}
# bench_signature_check on the signed program of that size.
CHECK_CASES = {size: Case(f"signature check of {size // MIB} MiB", size, signed=True) for size in SIZES}
FLOOR_NAMES = {"bench_floor_start": "(a) wait, start",
               "bench_floor_swap": "(b) wait, copy, rename, start"}


class Bench:
    def __init__(self, env, signer):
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
        # Padded first, then signed: data appended after signing would break the signature.
        self.signed = {(version, size): signer.sign(self.program(version, size, signed=False), "signer")
                       for version in (1, 2) for size in SIZES}
        self.checked = {}  # size -> the signed program bench_signature_check verifies
        for size in SIZES:
            self.checked[size] = root / "signed" / f"tarvex-{size // MIB}MiB.exe"
            self.checked[size].parent.mkdir(exist_ok=True)
            self.checked[size].write_bytes(self.signed[(2, size)])

    def program(self, version, size, signed):
        """The stand-in of that version, padded to `size` bytes with data of its own (still runnable),
        and signed after that where asked."""
        if signed:
            return self.signed[(version, size)]
        key = (version, size)
        if key not in self.padded:
            base = self.base[version]
            self.padded[key] = base + random.Random(f"{version}/{size}").randbytes(max(size - len(base), 0))
        return self.padded[key]

    def run(self, program, case):
        """Milliseconds from the launcher's start of `program` to the start of tarvex.exe."""
        for leftover in self.install.iterdir():
            leftover.unlink()
        (self.install / "tarvex.exe").write_bytes(self.program(1, case.size, case.signed))
        temp = self.temps[case.staged or "same volume"]
        staged = temp / STAGING
        staged.unlink(missing_ok=True)
        if case.staged:
            staged.write_bytes(self.program(2, case.size, case.signed))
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
        if (self.install / "tarvex.exe").read_bytes() != self.program(version, case.size, case.signed):
            raise RuntimeError(f"{program.name} ({case.label}): tarvex.exe is not v{version} afterwards")
        left = sorted({p.name for p in self.install.iterdir()} - {"tarvex.exe", START_LOG})
        if left:
            raise RuntimeError(f"{program.name} ({case.label}) left {left} in the installation folder")
        return int(starts[0][1]) - int(fields["start_ms"])

    def check_signature(self, program, case):
        """bench_signature_check's rounds on the signed program of the case's size: a list of
        (verification ms, SHA-256 pass ms), the first in a fresh process first."""
        checked = self.checked[case.size]
        self.report.unlink(missing_ok=True)
        os.sync()
        check = self.env.wine(program, win(checked), CHECKS_PER_PROCESS, win(self.report),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self.hosts:
            self.note_hosts(check)
        try:
            check.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            check.kill()
            raise RuntimeError(f"{program.name} ({case.label}) did not finish within {RUN_TIMEOUT} s")
        lines = self.report.read_text().splitlines() if self.report.exists() else []
        if check.returncode != 0 or len(lines) != CHECKS_PER_PROCESS + 1:
            raise RuntimeError(f"{program.name} ({case.label}) exited {check.returncode}, reporting {lines}")
        digest = hashlib.sha256(checked.read_bytes()).hexdigest()
        if lines[-1] != f"digest {digest}":
            raise RuntimeError(f"{program.name} ({case.label}): {lines[-1]}, wanted digest {digest}")
        rounds = []
        for line in lines[:-1]:
            fields = line.split()  # round N first WHICH verify MS result 0xHHHHHHHH sha256 MS
            if int(fields[7], 16) not in VERIFIED:
                raise RuntimeError(f"{program.name} ({case.label}): WinVerifyTrust answered {fields[7]}")
            rounds.append((float(fields[5]), float(fields[9])))
        # The fresh process's figure is its first verification, made before anything else loaded DLLs.
        if lines[0].split()[3] != "verify":
            raise RuntimeError(f"{program.name} ({case.label}): its first round did not verify first: {lines[0]}")
        return rounds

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


def spread(values, digits=0):
    return " / ".join(f"{value:.{digits}f}" for value in (min(values), statistics.median(values), max(values)))


def main(build, rounds):
    programs = {"updater": build / "updater.exe",
                **{name: build / "bench" / f"{name}.exe" for name in [*FLOOR_NAMES, SIGNATURE_CHECK]}}
    missing = [str(path) for path in programs.values() if not path.exists()]
    if missing:
        sys.exit(f"not built: {', '.join(missing)}")
    runs = ([(name, case) for case in CASES for name in ("updater", case.floor)] +
            [("updater", case) for case in SIGNED_CASES.values()] +
            [(SIGNATURE_CHECK, case) for case in CHECK_CASES.values()])
    times = {run: [] for run in runs}
    order = random.Random()
    signer = Signer(("signer",), "/CN=Tarvex benchmark signer")
    try:
        with Environment(build, work="bench-work", prefix="bench-wineprefix") as env:
            bench = Bench(env, signer)
            signer.close()  # the key is done with once the programs are signed
            for round_ in range(rounds + 1):
                order.shuffle(runs)
                for name, case in runs:
                    if name == SIGNATURE_CHECK:
                        result = bench.check_signature(programs[name], case)
                    else:
                        result = bench.run(programs[name], case)
                    if round_:  # round 0 warms Wine and the file caches up
                        times[(name, case)].append(result)
                print(f"round {round_} of {rounds} done" + (" (warm-up)" if not round_ else ""), file=sys.stderr)
            hosts = bench.hosts
    finally:
        signer.close()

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
    print()
    print("| Start to start of tarvex.exe, staged on the same volume | signed installation | unsigned "
          "| difference of medians | ratio |")
    print("|---|---|---|---|---|")
    for size in SIZES:
        signed, unsigned = times[("updater", SIGNED_CASES[size])], times[("updater", UNSIGNED_CASES[size])]
        difference = statistics.median(signed) - statistics.median(unsigned)
        print(f"| updater's swap of {size // MIB} MiB | {spread(signed)} | {spread(unsigned)} | "
              f"{difference:+.0f} ms | {statistics.median(signed) / statistics.median(unsigned):.3f} |")
    print()
    print("| Signature check | verification | SHA-256 pass | ratio |")
    print("|---|---|---|---|")
    fresh = {}  # size -> the verifications made first in a fresh process
    for size in SIZES:
        processes = times[(SIGNATURE_CHECK, CHECK_CASES[size])]
        fresh[size] = [rounds_[0][0] for rounds_ in processes]
        for label, pairs in (("first in a fresh process (verification first)", [rounds_[0] for rounds_ in processes]),
                             ("each further one", [pair for rounds_ in processes for pair in rounds_[1:]])):
            verify, sha256 = [pair[0] for pair in pairs], [pair[1] for pair in pairs]
            print(f"| {size // MIB} MiB, {label} | {spread(verify, 1)} | {spread(sha256, 1)} | "
                  f"{statistics.median(verify) / statistics.median(sha256):.2f} |")
    print()
    # What a signed installation adds to a swap, in verifications: the updater verifies the new copy
    # once, in its own fresh process, so this is 1 plus whatever else the signed rules cost.
    print("| Signed swap, staged on the same volume | extra over the unsigned swap (difference of medians) "
          "| one verification, first in a fresh process (median) | ratio |")
    print("|---|---|---|---|")
    for size in SIZES:
        signed, unsigned = times[("updater", SIGNED_CASES[size])], times[("updater", UNSIGNED_CASES[size])]
        extra = statistics.median(signed) - statistics.median(unsigned)
        one = statistics.median(fresh[size])
        print(f"| {size // MIB} MiB | {extra:+.0f} ms | {one:.1f} ms | {extra / one:.2f} |")
    print("<!-- end of bench/run.sh output -->")
    return 0


def run_from_command_line(main, usage):
    """Runs main(build, rounds) from the arguments BUILD [ROUNDS] that bench/run.sh gives every script."""
    if len(sys.argv) not in (2, 3):
        sys.exit(usage)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    if rounds < 9:
        sys.exit("at least 9 rounds, for a median worth the name")
    sys.exit(main(Path(sys.argv[1]).resolve(), rounds))


if __name__ == "__main__":
    run_from_command_line(main, __doc__)
