"""Releases on probation under Wine: the real updater.exe installs a release built with the client
library over version 1 (the program installed before, a stand-in too), starts it and watches it.
Each stand-in (helpers/probation_tarvex.cpp) logs its start and what last_update() answered to
probation.log beside itself before it does what it was built for: die of an access violation, throw
a C++ exception nobody catches, fail to load (a DLL it imports is not there), reject_update() or
confirm_update() and exit, exit 0 unconfirmed, keep running past its probation; one without the
opt-in crashes and stays, as without probation; and one that exits 0 rejects itself on a later start,
once the watch is over; and a release rolled back, staged again, is refused. After the updater's run the installed tarvex.exe is started once more with
"next" (it only logs), as the user's next start would be.

Checked for each: which program is tarvex.exe afterwards, byte for byte; which programs started in
which order and what last_update() answered in each, and in the program that runs next; what the
installation folder holds (tarvex.exe.old, tarvex.exe.upd, and never a .bak, .new or .tmp); the
updater's exit status 0; no box; nothing left running. Wine's crash dialog is off in the prefix
(wine_sandbox.py), as a user's crash reporter would not hold the process open either.
"""
import dataclasses
import shutil
import subprocess
import time

from wine_sandbox import QUICK, RUN_LIMIT, STAGING, Run, Setup, kill

LOG = "probation.log"
V1, V2 = "1.0.0.0", "2.0.0.0"
NONE = ("None", "0.0.0.0", "0.0.0.0", 0, 0, "00000000")
UPDATED = ("Updated", V1, V2, 0, 0, "00000000")
CONFIRMED = ("Updated", V1, V2, 1, 0, "00000000")


def rolled_back(status=0, rejected=0):
    return ("RolledBack", V1, V2, 0, rejected, f"{status:08x}")


STATUS_ACCESS_VIOLATION = 0xC0000005
STATUS_DLL_NOT_FOUND = 0xC0000135
ABORT = 3  # abort(), which an uncaught C++ exception ends in
# The files a run may leave beside tarvex.exe, and those it never may.
KEPT, RECORD = "tarvex.exe.old", "tarvex.exe.upd"
NEVER = ("tarvex.exe.bak", "tarvex.exe.new", "tarvex.exe.tmp")


@dataclasses.dataclass
class ProbationScenario:
    setup: Setup
    after: str  # the content tarvex.exe holds afterwards
    # The programs started during the run, in order, each with what last_update() answered in it.
    started: tuple
    next_answer: tuple  # what last_update() answers in the program started next
    kept: bool = False  # tarvex.exe.old (version 1, byte for byte) is left
    record: bool = True  # tarvex.exe.upd is left
    call: str = ""  # confirm_update or reject_update, which must have succeeded
    # Whether the updater must have ended before the new program did: it ends on the word of
    # confirm_update(), or when the time is up, not when the program exits.
    updater_first: bool = False
    # After the run, tarvex.exe is started with "reject": it calls reject_update() with no updater
    # watching any more, which starts updater.exe to roll back; the starts it leads to count as the run's.
    then_reject: bool = False
    # After the run (and the next start), the same release is staged again and the updater run once
    # more: the version that was rolled back is refused (one box, the staged file stays), version 1 starts.
    staged_again: bool = False
    # What e2e.py asks of every scenario.
    repeat: int = 1
    order: str = ""
    boxes: int = 0

    @property
    def name(self):
        return self.setup.name

    @property
    def mounts(self):
        return False

    @property
    def contents(self):
        return {*self.setup.installed.values(), self.setup.staged} - {""}


def scenario(name, staged, after, started, next_answer, **checks):
    return ProbationScenario(Setup(name, installed={"tarvex.exe": "p1", "updater.exe": "updater"}, staged=staged),
                             after, started, next_answer, **checks)


def rolled_back_by(name, staged, label, answer):
    """A failed first start: version 1 is put back and started, and says so; the record stays."""
    started = ((label, UPDATED), ("1", answer)) if label else (("1", answer),)
    return scenario(name, staged, "p1", started, ("1", answer))


SCENARIOS = [
    rolled_back_by("probation: an access violation at start rolls back", "p2av", "2av",
                   rolled_back(STATUS_ACCESS_VIOLATION)),
    rolled_back_by("probation: an uncaught C++ exception rolls back", "p2throw", "2throw", rolled_back(ABORT)),
    # It never gets as far as main(): no line of its own.
    rolled_back_by("probation: a DLL it imports missing rolls back", "p2dll", "", rolled_back(STATUS_DLL_NOT_FOUND)),
    dataclasses.replace(rolled_back_by("probation: reject_update() rolls back", "p2reject", "2reject",
                                       rolled_back(rejected=1)), call="reject_update"),
    scenario("probation: confirm_update() keeps the new release", "p2confirm", "p2confirm",
             (("2confirm", UPDATED),), ("2confirm", CONFIRMED), call="confirm_update", updater_first=True),
    scenario("probation: exit 0 unconfirmed keeps both", "p2exit", "p2exit", (("2exit", UPDATED),),
             ("2exit", UPDATED), kept=True),
    # No loop: the release that was rolled back, staged again, is refused.
    dataclasses.replace(rolled_back_by("probation: the rolled-back release staged again is refused", "p2throw",
                                       "2throw", rolled_back(ABORT)), staged_again=True),
    # The watch is over; the release rejects itself on a later start: an updater it starts rolls back.
    scenario("probation: reject_update() after the watch rolls back", "p2exit", "p1",
             (("2exit", UPDATED), ("1", rolled_back(rejected=1))), ("1", rolled_back(rejected=1)),
             call="reject_update", then_reject=True),
    scenario("probation: still running when the time is up keeps both", "p2stay", "p2stay", (("2stay", UPDATED),),
             ("2stay", UPDATED), kept=True, updater_first=True),
    # Without the opt-in nothing changes: the crashing release stays, nothing is kept or recorded, no box.
    scenario("probation: no opt-in, a crash at start is kept", "p2plainav", "p2plainav", (("2plainav", NONE),),
             ("2plainav", NONE), record=False),
]


def for_win64(prefix="64-bit "):
    """The same scenarios with the stand-ins built for x86-64, beside the 32-bit updater."""
    return [dataclasses.replace(s, setup=dataclasses.replace(s.setup, name=prefix + s.name)) for s in SCENARIOS]


def read_log(path):
    """The log's lines: ("start", label, ms, answer, args), ("did", label, ms, call, step, error) and
    ("end", label, ms)."""
    if not path.exists():
        return []
    lines = []
    for row in (line.split("\t") for line in path.read_text(errors="replace").splitlines()):
        if row[0] == "start" and len(row) >= 12:
            answer = (row[4], row[5], row[6], int(row[7]), int(row[8]), row[9])
            if row[10] != "0":
                answer += (f"error {row[10]}",)
            lines.append(("start", row[1], int(row[2]), answer, row[11]))
        elif row[0] == "did" and len(row) == 6:
            lines.append(("did", row[1], int(row[2]), row[3], int(row[4]), int(row[5])))
        elif row[0] == "end" and len(row) == 3:
            lines.append(("end", row[1], int(row[2])))
        else:
            lines.append(("unreadable",) + tuple(row))
    return lines


def start_next(run, argument="next"):
    """Starts the installed tarvex.exe once more, as the user would; returns a problem or None."""
    program = run.install / "tarvex.exe"
    if not program.exists():
        return "no tarvex.exe to start next"
    with (run.root / f"{argument}-stdout.txt").open("wb") as out, \
            (run.root / f"{argument}-stderr.txt").open("wb") as err:
        started = run.env.wine(program, argument, cwd=run.install, env=run.wine_env(), stdout=out, stderr=err)
        try:
            started.wait(timeout=QUICK * 2)
        except subprocess.TimeoutExpired:
            started.kill()
            started.wait(timeout=QUICK)
            return "the program started next did not end in time and was killed"
    if started.returncode != 0:
        return f"the program started with {argument!r} exited {started.returncode}"
    return None


def after_rejecting(run):
    """Starts tarvex.exe to reject itself, then waits (bounded) for what that starts to end: the
    updater and the program it starts. Returns the problems."""
    problem = start_next(run, "reject")
    if problem:
        return [problem]
    deadline = time.monotonic() + RUN_LIMIT
    while time.monotonic() < deadline:
        if not run.processes():
            time.sleep(0.5)  # the updater may be between its start of tarvex.exe and that one's
            if not run.processes():
                break
        time.sleep(0.1)
    left = run.processes()
    if left:
        kill(left)
        return [f"still running {RUN_LIMIT} s after reject_update() (ended now)"]
    run.install_files = run.snapshot(run.install)
    return []


def check(run, scenario, log, end_ms):
    problems = []

    def expect(what, wanted, got):
        if wanted != got:
            problems.append(f"{what}: wanted {wanted!r}, got {got!r}")

    problems += run.harness_problems()
    expect("exit status of the updater", [0], run.exit_codes)
    expect("error boxes", scenario.boxes, len(run.boxes))
    # tarvex.exe and what lies beside it.
    files = {name: run.name_of(state) if state else "folder" for name, state in run.install_files.items()
             if name != LOG}
    wanted = {"tarvex.exe": scenario.after, "updater.exe": "updater"}
    if scenario.kept:
        wanted[KEPT] = "p1"
    if scenario.record and RECORD in files:
        wanted[RECORD] = files[RECORD]  # its bytes are ours alone; what it says is what last_update() answers
    expect("installation folder", wanted, files)
    if scenario.record and RECORD not in files:
        problems.append(f"no {RECORD} left")
    for name in NEVER:
        if name in files:
            problems.append(f"{name} left in the installation folder")
    expect("staging folder", {"readme.txt": "readme"},
           {name: run.name_of(state) for name, state in run.staging_files.items()})
    # The programs started by the run, in order, and what each was told; then the next start.
    starts = [line for line in log if line[0] == "start"]
    during, after = [s for s in starts if s[4] == ""], [s for s in starts if s[4] == "next"]
    rejecting = [(s[1], s[3]) for s in starts if s[4] == "reject"]
    if scenario.then_reject:
        expect("the program started to reject itself and what last_update() answered",
               [(scenario.started[0][0], UPDATED)], rejecting)
    expect("programs started by the run and what last_update() answered in each", list(scenario.started),
           [(s[1], s[3]) for s in during])
    expect("the program started next and what last_update() answered", [scenario.next_answer],
           [(s[1], s[3]) for s in after])
    for s in starts:
        if s[4] not in ("", "next", "reject"):
            problems.append(f"{s[1]} was started with arguments {s[4]!r}")
    unreadable = [line for line in log if line[0] == "unreadable"]
    if unreadable:
        problems.append(f"unreadable lines in {LOG}: {unreadable}")
    if scenario.call:
        calls = [(line[3], line[4], line[5]) for line in log if line[0] == "did"]
        expect(f"{scenario.call}'s result (call, step, error)", [(scenario.call, 0, 0)], calls)
    if scenario.updater_first:
        ends = [line[2] for line in log if line[0] == "end"]
        if not ends:
            problems.append("the new program logged no end")
        elif not end_ms or end_ms > ends[0]:
            problems.append(f"the updater ended at {end_ms}, after the new program ({ends[0]}): it waited for the "
                            "program to exit")
    return problems


def check_staged_again(run, scenario):
    """Runs the updater again with the rolled-back release staged once more; returns the problems."""
    starts_before = len([line for line in read_log(run.install / LOG) if line[0] == "start"])
    (run.temp / STAGING).write_bytes(run.content(scenario.setup.staged))
    run.execute()
    problems = []

    def expect(what, wanted, got):
        if wanted != got:
            problems.append(f"staged again: {what}: wanted {wanted!r}, got {got!r}")

    if run.launcher_timed_out or run.left_running:
        problems.append(f"staged again: the run timed out or left {run.left_running}")
    problems += [f"staged again: {error}" for error in run.watcher_errors]
    expect("exit status of the updater", [0], run.exit_codes)
    expect("error boxes", 1, len(run.boxes))
    files = {name: run.name_of(state) for name, state in run.install_files.items() if name != LOG}
    expect("tarvex.exe", "p1", files.get("tarvex.exe"))
    expect("files beside it", ["tarvex.exe", RECORD, "updater.exe"], sorted(files))
    expect("staging folder", {"readme.txt": "readme", "tarvex.exe": scenario.setup.staged},
           {name: run.name_of(state) for name, state in run.staging_files.items()})
    starts = [(line[1], line[3]) for line in read_log(run.install / LOG) if line[0] == "start"][starts_before:]
    expect("programs started and what last_update() answered", [scenario.next_answer], starts)
    return problems


def execute(env, scenario):
    """Runs one scenario in a fresh sandbox and returns its problems."""
    run = Run(env, dataclasses.replace(scenario.setup, relay=False))
    problems = []
    try:
        run.execute()
        fields = {}
        report = run.root / "report.txt"
        if report.exists():
            fields = dict(line.split() for line in report.read_text().splitlines())
        end_ms = int(fields.get("end_ms", 0))
        if scenario.then_reject:
            problems += after_rejecting(run)
        problem = start_next(run)
        if problem:
            problems.append(problem)
        # The folder as the run left it (the next start only logs).
        problems += check(run, scenario, read_log(run.install / LOG), end_ms)
        if run.processes():
            problems.append("left running after the next start")
        if scenario.staged_again and not problems:
            problems += check_staged_again(run, scenario)
    finally:
        run.finish()
    if not problems:
        for folder in (run.install, run.root / "temp"):
            shutil.rmtree(folder, ignore_errors=True)
    return problems
