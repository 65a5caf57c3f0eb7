#!/usr/bin/env python3
"""Runs the real updater.exe under Wine, with real files, real error boxes under Xvfb and a real
started program, and checks what a user would see: the files byte for byte, the boxes on screen,
the programs started, and, where the order of the platform calls matters, a +relay trace of them.
Signed releases are signed at run time with keys made for the run (signing.py); the round trips
start a stand-in main program that stages the new program and starts the updater through the
client library, as Tarvex does.

Usage: e2e.py BUILD_DIR [--group all|plain|mounts|win64|probation|win64-probation] [--updater PATH]
              [--only NAME...]
  BUILD_DIR   the win32 build folder with updater.exe and e2e-helpers/ (the win64 one for --group win64)
  --group     "plain" (default): the scenarios any user can run; "mounts": those that mount file
              systems (root only); "all": both; "win64": the round trips of a 64-bit main program,
              in a 64-bit Wine prefix; "probation": releases installed on probation (probation.py),
              "win64-probation": the same with 64-bit main programs
  --updater   another updater.exe to run instead of BUILD_DIR's (to see what the suite catches)
  --only      run just the scenarios whose names contain one of these words
Exits 1 when a scenario fails, 77 (skipped) when Wine cannot be set up and this is neither root nor
CI, or when every scenario asked for had to be skipped.
"""
import argparse
import dataclasses
import re
import shutil
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from wine_sandbox import (SKIPPED, STAND_INS, Environment, Run, Setup, alive, command_line,  # noqa: E402
                          ensure_wine, kill, must_run_here, processes_with, program_of)
import checks  # noqa: E402
import probation  # noqa: E402
import signing  # noqa: E402
import update_state  # noqa: E402


@dataclasses.dataclass
class Scenario:
    setup: Setup
    # Afterwards: the files in the current directory (name -> content, see Setup), the staged file
    # ("" for gone), the number of boxes shown, the versions started.
    after: dict = dataclasses.field(default_factory=lambda: {"tarvex.exe": "v2"})
    staged_after: str = ""
    boxes: int = 0
    started: tuple = ("v2",)
    # The platform calls' order to check in a +relay trace (see relay.check_order); "" for no trace.
    order: str = ""
    # With a trace: what WinVerifyTrust answers for the new copy, the one file a signed installation
    # verifies (see relay.check_signature); "" for an unsigned installation, which loads neither
    # wintrust.dll nor crypt32.dll.
    verify: str = ""
    # "copy": the updater is killed while it copies the staged file in; "box": while its first box
    # is up. The old program must then be whole; `after` and the rest describe a second run.
    interrupt: str = ""
    repeat: int = 1

    @property
    def name(self):
        return self.setup.name

    @property
    def mounts(self):
        return bool(self.setup.install_volume)

    @property
    def contents(self):
        s = self.setup
        return {*s.installed.values(), s.staged, s.downloaded, *self.after.values(), self.staged_after} - {""}


V1 = {"tarvex.exe": "v1"}
BIG = 384  # MiB: a copy long enough to be caught halfway


def signed(name, installed, staged, taken, verify="ok"):
    """A swap over a signed installation (or, for the rules' absence, an unsigned one): `taken`, the
    staged program is installed and starts; otherwise it is refused, as one failed update: its copy
    removed, one box, nothing changed, the staged file kept, the old program started."""
    if taken:
        return Scenario(Setup(name, installed={"tarvex.exe": installed}, staged=staged), after={"tarvex.exe": staged},
                        started=(re.match(r"v\d\w?", staged)[0],), order="swap", verify=verify)
    return Scenario(Setup(name, installed={"tarvex.exe": installed}, staged=staged), after={"tarvex.exe": installed},
                    staged_after=staged, boxes=1, started=(re.match(r"v\d\w?", installed)[0],), order="refused",
                    verify=verify)


def round_trip(name, installed, downloaded, **scenario):
    """The main program's half too: tarvex.exe (`installed`, a build that updates itself) and updater.exe
    in the installation folder; started from the user's download folder with the path of the
    `downloaded` program, it stages that and starts the updater. Traced, for how it starts the updater."""
    scenario.setdefault("after", {"tarvex.exe": downloaded})
    scenario["after"] = dict(scenario["after"], **{"updater.exe": "updater"})
    return Scenario(Setup(name, installed={"tarvex.exe": installed, "updater.exe": "updater"}, staged="",
                          downloaded=downloaded), **scenario)


SCENARIOS = [
    Scenario(Setup("nothing staged", staged=""), after=V1, started=("v1",), order="no-copy"),
    Scenario(Setup("normal swap"), order="swap"),
    Scenario(Setup("no installed executable", installed={}), order="swap"),
    Scenario(Setup("installed executable running", installed_mode="running"), after=V1, staged_after="v2",
             boxes=2, started=("v1",), order="not-replaceable"),
    Scenario(Setup("installed executable read-only", installed_mode="read-only"), after=V1, staged_after="v2",
             boxes=2, started=("v1",), order="not-replaceable"),
    Scenario(Setup("staged file held open", hold_staged=True), after=V1, staged_after="v2", boxes=1,
             started=("v1",), order="no-copy"),
    Scenario(Setup("arguments given", args=("--force", "x", "/S"))),
    Scenario(Setup("other current directory", other_cwd=True)),
    Scenario(Setup("temp folder on another volume", temp="other-volume")),
    Scenario(Setup("deep temp path", temp="deep")),
    Scenario(Setup("temp path too long", temp="too-long"), after=V1, staged_after="v2", started=("v1",)),
    Scenario(Setup("neither file present", installed={}, staged=""), after={}, started=()),
    # A staged file that is not a whole program is never installed.
    *[Scenario(Setup(f"staged file {what}", staged=content), after=V1, staged_after=content, boxes=1,
               started=("v1",), order="no-copy")
      for what, content in (("cut at half", "v2/2"), ("a text file", "text"), ("empty", "empty"))],
    Scenario(Setup("temp path in Japanese", temp="cjk")),
    # Leftovers of an interrupted run are repaired first, silently.
    Scenario(Setup("interrupted between delete and rename",
                   installed={"tarvex.exe.bak": "v1", "tarvex.exe.new": "v2/2"}), order="restore-then-swap"),
    Scenario(Setup("stale backup beside the new program", installed={"tarvex.exe": "v2", "tarvex.exe.bak": "v1"},
                   staged="")),
    Scenario(Setup("older updater cut the program short",
                   installed={"tarvex.exe": "v2/2", "tarvex.exe.bak": "v1"}, staged=""),
             after=V1, started=("v1",)),
    Scenario(Setup("copy never renamed", installed={"tarvex.exe": "v1", "tarvex.exe.new": "v2/2"}, staged=""),
             after=V1, started=("v1",)),
    # Killed at the worst moments: the old program stays whole, and the next run finishes the job.
    Scenario(Setup("killed while copying", staged=f"v2+{BIG}MiB", temp="other-volume"),
             after={"tarvex.exe": f"v2+{BIG}MiB"}, interrupt="copy"),
    Scenario(Setup("killed at the box of a bad staged file", staged="text"), after=V1, staged_after="text",
             boxes=1, started=("v1",), interrupt="box"),
    Scenario(Setup("killed at the box of a running program", installed_mode="running"), interrupt="box"),
    Scenario(Setup("two updaters at once", updaters=2), started=("v2", "v2"), order="swap", repeat=5),
    # Another program of the user keeps trying to rewrite, delete or rename the copy in the installation
    # folder while the run makes, checks and renames it (a large program, so the copy takes a while):
    # it never gets through, and what is installed is the staged program.
    Scenario(Setup("a program keeps rewriting tarvex.exe.new", staged="v2+32MiB", rewrite_copy=True),
             after={"tarvex.exe": "v2+32MiB"}, order="swap"),
    # Signed releases ("v2@A": v2 signed with key A; keys A, B and C have certificates with the same
    # subject; "*": one byte changed after signing; "v1[B]@A": v1 naming key B in its key list, signed
    # with A). Wine's WinVerifyTrust checks the image digest but does not insist on a trusted root,
    # so the test authority needs no installing. An unsigned installation taking an unsigned program,
    # without loading wintrust.dll, is "normal swap" above.
    # A genuine release whose certificate table was rewritten after signing still verifies (the table
    # lies outside the digest), but read once installed it would pin another key, none, or block every
    # later release: refused. The same release as signed is taken (the first row).
    *[signed(f"signed release over one signed with the same key{what}", "v1@A", "v2@A" + rewritten, not rewritten)
      for what, rewritten in (("", ""),
                              (", its signature rewritten: indefinite length", "~indefinite"),
                              (", its signature rewritten: length in four octets", "~longlength"),
                              (", its signature rewritten: an odd certificate first", "~oddkeyid"),
                              (", its signature rewritten: padded past 64 KiB", "~pad"),
                              (", its signature rewritten: legacy revision", "~legacy"),
                              (", its signature rewritten: legacy revision, then key C's", "~legacy+C"),
                              (", its signature rewritten: serial padded, key C's certificate with it first",
                               "~zeroserial+C"))],
    *[signed(f"signed installation refuses {what}", "v1@A", staged, False, verify)
      for what, staged, verify in (("a program signed with another key of the same name", "v2@B", "ok"),
                                   ("a program changed after signing", "v2@A*", "bad digest"),
                                   ("an unsigned program", "v2", "no signature"))],
    Scenario(Setup("signed release over an unsigned installation", staged="v2@A"), after={"tarvex.exe": "v2@A"},
             order="swap"),
    # An installed program whose image no longer matches its signature still names its signer: it pins.
    *[signed(f"installed program changed after signing {what}", "v1@A*", staged, taken, verify)
      for what, staged, taken, verify in (("takes one signed with its key", "v2@A", True, "ok"),
                                          ("refuses an unsigned program", "v2", False, "no signature"))],
    # A new signing key: the installed program names the keys it accepts besides its own.
    *[signed(f"key renewal: {what}", installed, staged, taken)
      for what, installed, staged, taken in (
          ("a release signed with a key the installation lists", "v1[B]@A", "v2@B", True),
          ("the installation's own key still taken beside its list", "v1[B]@A", "v2@A", True),
          ("a key the installation does not list refused", "v1[B]@A", "v2@C", False),
          ("a release listing its own key refused (only the installed list counts)", "v1@A", "v2[B]@B", False))],
    # No downgrades of a signed installation with a version; its file version, MS:LS as one number.
    *[signed(f"versions: {what}", installed, staged, taken)
      for what, installed, staged, taken in (
          ("an older release refused", "v2@A", "v1@A", False),
          ("an older build of the same release refused (2.0.0.1 to 2.0.0.0)", "v2b@A", "v2@A", False),
          ("the same version taken", "v2@A", "v2t@A", True),
          ("a release without a version refused", "v2@A", "v2u@A", False),
          ("an installation without a version takes an older release", "v2u@A", "v1@A", True))],
    signed("versions: an unsigned installation takes an older release", "v2", "v1", True, verify=""),
    # A cloud signing service: every certificate a fresh key (L1, L2), its identity an OID in the extended
    # key usage, under the service's root R. An "eku ... root ..." rule in the list lets its releases in.
    *[signed(f"identity rule: {what}", installed, staged, taken)
      for what, installed, staged, taken in (
          ("a release signed with a fresh key under the rule taken", "v1[rule]@L1", "v2@L2", True),
          ("an installation signed with a classic key listing the rule takes a cloud release", "v1[rule]@A",
           "v2@L2", True),
          ("without the rule a fresh key is refused", "v1@L1", "v2@L2", False),
          ("a certificate with another OID refused", "v1[rule]@L1", "v2@LY", False),
          ("a certificate under another root refused", "v1[rule]@L1", "v2@LR", False))],
    # Lists as editors, shells and sha256sum write them each let the renewal through.
    *[signed(f"key renewal: the list {what}", f"v1[B:{form}]@A", "v2@B", True)
      for what, form in (("with a UTF-8 byte order mark", "bom"), ("in UTF-16 (a Windows shell's >)", "utf16"),
                         ("as sha256sum prints it", "sha256sum"))],
    # A genuine release whose signature was rewritten, installed by other means: its signature reads in
    # doubt, so it is verified and pins the signer the verifier names, never none nor another key.
    *[signed(f"installed signature rewritten ({way}) {what}", f"v1@A~{way}", staged, taken, f"installed ok, {verify}")
      for way in ("indefinite", "oddkeyid", "legacy+C", "zeroserial+C")
      for what, staged, taken, verify in (("refuses an unsigned program", "v2", False, "no signature"),
                                          ("refuses another key", "v2@C", False, "ok"),
                                          ("takes the publisher's next release", "v2@A", True, "ok"))],
    # ... and where that signature does not verify (its image changed), nothing is taken.
    *[signed(f"installed signature rewritten and its image changed refuses {what}", "v1@A*~oddkeyid", staged, False,
             "installed bad digest")
      for what, staged in (("an unsigned program", "v2"), ("the publisher's next release", "v2@A"))],
    # The round trip: the main program stages the new one and starts the updater through the library.
    round_trip("round trip", "v1c", "v2", order="swap"),
    round_trip("round trip of signed releases", "v1c@A", "v2@A", order="swap", verify="ok"),
    round_trip("round trip refusing another key", "v1c@A", "v2@B", after={"tarvex.exe": "v1c@A"},
               staged_after="v2@B", boxes=1, started=("v1",), order="refused", verify="ok"),
    round_trip("round trip to a renewed key", "v1c[B]@A", "v2@B", order="swap", verify="ok"),
    # Mounts (root only).
    Scenario(Setup("disk full in the installation folder", install_volume="tmpfs:3m",
                   installed={"tarvex.exe": "v1+1MiB"}, staged="v2+2.5MiB", temp="other-volume"),
             after={"tarvex.exe": "v1+1MiB"}, staged_after="v2+2.5MiB", boxes=1, started=("v1",),
             order="copy-broke"),
    # Wine's DeleteFileA reports success on a read-only mount and leaves the file (Windows fails it);
    # the updater never deletes by name, and finds first that the program there cannot be replaced.
    Scenario(Setup("installation folder on a read-only mount", install_volume="read-only"), after=V1,
             staged_after="v2", boxes=2, started=("v1",), order="not-replaceable"),
    # What the library's can_update and pending_update answer (some on a read-only mount).
    *update_state.SCENARIOS,
]


# The win64 build's own: its stand-ins are 64-bit programs, the one with the 64-bit library starts the
# 32-bit updater beside it, and all of them run in a 64-bit prefix. Signed, the updater reads the
# signature of a 64-bit image (PE32+) to pin its key.
WIN64_SCENARIOS = [
    round_trip("64-bit round trip", "v1c", "v2", order="swap"),
    round_trip("64-bit round trip of signed releases", "v1c@A", "v2@A", order="swap", verify="ok"),
    # The key list and the version read from a 64-bit image's resources.
    round_trip("64-bit round trip to a renewed key", "v1c[B]@A", "v2@B", order="swap", verify="ok"),
    # The 64-bit library's answers, from the same stand-in built for x86-64.
    *update_state.without_mounts("64-bit "),
]


def kill_mid_copy(run):
    """Waits for the copy into tarvex.exe.new and kills the updater while it is partly written."""
    staged = run.setup.staged
    full = len(run.content(staged))
    new = run.install / "tarvex.exe.new"
    deadline = time.monotonic() + 60
    pids = []
    while not pids and time.monotonic() < deadline:
        pids = run.updaters()
        time.sleep(0.01)
    run.killed_at = None
    while pids and time.monotonic() < deadline:
        try:
            size = new.stat().st_size
        except FileNotFoundError:
            size = 0
        if 0 < size < full:
            kill(pids)
            run.killed_at = size
            return
        if not any(alive(pid) for pid in pids):
            return
        time.sleep(0.001)


def kill_at_box(run, box):
    run.killed_at_box = run.kill_updaters()
    if not run.killed_at_box:  # none found to kill: let the run go on, and fail it afterwards
        run.env.dismiss(box.window)


def rewrites_refused(run):
    """What the program that kept trying to change tarvex.exe.new reports: it must have found the copy,
    and none of its writes, deletes or renames may have got through."""
    run.release_blocker()
    report = run.root / "rewrites.txt"
    if not report.exists():
        return ["the program rewriting tarvex.exe.new wrote no report"]
    counts = {k: int(v) for k, v in (line.split() for line in report.read_text().splitlines())}
    problems = []
    if counts.get("seen", 0) == 0:
        problems.append("the program rewriting tarvex.exe.new never found it: the scenario proves nothing")
    for what in ("written", "deleted", "renamed"):
        if counts.get(what, 0):
            problems.append(f"another program {what} tarvex.exe.new {counts[what]} time(s) while the run held it")
    return problems


def execute(env, scenario, setup, screenshot):
    """Runs one scenario in a fresh sandbox and returns its problems."""
    if isinstance(scenario, update_state.StateScenario):
        return update_state.execute(env, scenario)
    if isinstance(scenario, probation.ProbationScenario):
        return probation.execute(env, scenario)
    run = Run(env, setup)
    problems = []
    try:
        if scenario.interrupt:
            if scenario.interrupt == "copy":
                run.execute(during=kill_mid_copy)
                if not run.killed_at:
                    return [f"could not kill the updater while tarvex.exe.new was partly written "
                            f"(its files: {checks.describe(run, run.files)})"]
            else:
                run.killed_at_box = 0
                run.execute(screenshot=screenshot, on_box=kill_at_box)
                if not run.killed_at_box:
                    return [f"no updater was killed at a box (boxes: {len(run.boxes)})"]
            problems += [f"after the kill: {p}" for p in checks.after_kill(run)]
            run.release_blocker()
            run.setup = dataclasses.replace(setup, installed_mode="")
            problems += [f"second run: {p}" for p in checks.check_run(run.execute(screenshot=screenshot), scenario)]
        else:
            problems += checks.check_run(run.execute(screenshot=screenshot), scenario)
            if setup.rewrite_copy:
                problems += rewrites_refused(run)
    finally:
        run.finish()
    if not problems:  # a failed scenario's files stay for a look; a passed one's (some large) go
        for folder in (run.install, run.cwd, run.downloads, run.root / "temp"):
            shutil.rmtree(folder, ignore_errors=True)
    return problems


def stray_boxes(env):
    """A box still up before a scenario starts belongs to an earlier one: it is ended, and reported."""
    boxes = env.boxes(visible=False)
    if not boxes:
        return []
    desktop = env.desktop.pid if env.desktop else None
    stray = [pid for pid in processes_with(f"WINEPREFIX={env.prefix}")
             if pid != desktop and program_of(pid).endswith(".exe") and not program_of(pid).startswith("c:\\windows\\")]
    names = [command_line(pid) for pid in stray]
    kill(stray)
    return [f"{len(boxes)} box(es) of an earlier scenario still up; ended {names}"]


def run_suite(build, group, only, updater):
    arch = "win64" if group.startswith("win64") else "win32"
    ensure_wine(arch)
    if group == "probation":
        scenarios = probation.SCENARIOS
    elif group == "win64-probation":
        scenarios = probation.for_win64()
    elif arch == "win64":
        scenarios = WIN64_SCENARIOS
    else:
        scenarios = [s for s in SCENARIOS if group == "all" or s.mounts == (group == "mounts")]
    if only:
        scenarios = [s for s in scenarios if any(word in s.name for word in only)]
    if not scenarios:
        print("no scenario matches")
        return 1
    passed = failed = skipped = 0
    # Mounting needs root; where these tests must run (root, or CI=true) a mount that fails is a failure.
    if not must_run_here():
        for scenario in [s for s in scenarios if s.mounts]:
            skipped += 1
            print(f"skip  {scenario.name}: mounting a file system needs root (this is neither root nor CI)")
        scenarios = [s for s in scenarios if not s.mounts]
    if not scenarios:
        print(f"0 passed, 0 failed, {skipped} skipped")
        return SKIPPED
    screenshot = build / "error-box.png"
    photographed = any(s.boxes for s in scenarios)
    if photographed:
        screenshot.unlink(missing_ok=True)
    with Environment(build, prefix="e2e-wineprefix" + ("64" if arch == "win64" else ""), arch=arch) as env:
        if updater:
            env.updater = updater
        def unsigned(program):
            return (env.helpers / STAND_INS[program]).read_bytes()

        try:
            env.contents = signing.signed_contents({c for s in scenarios for c in s.contents}, unsigned)
        except signing.SigningError as error:
            # The tools come with the Wine packages (scripts/e2e-packages.txt); where these tests must
            # run, a machine that cannot sign fails them.
            unsignable = [s for s in scenarios if any("@" in c for c in s.contents)]
            verdict = "FAIL" if must_run_here() else "skip"
            for scenario in unsignable:
                print(f"{verdict}  {scenario.name}: cannot sign the programs it needs: {error}")
            if must_run_here():
                failed += len(unsignable)
            else:
                skipped += len(unsignable)
            scenarios = [s for s in scenarios if s not in unsignable]
        for scenario in scenarios:
            for round_number in range(1, scenario.repeat + 1):
                label = scenario.name + (f" (round {round_number} of {scenario.repeat})" if scenario.repeat > 1 else "")
                setup = dataclasses.replace(scenario.setup, name=label, relay=bool(scenario.order))
                began = time.monotonic()
                problems = stray_boxes(env)
                try:
                    problems += execute(env, scenario, setup, screenshot)
                except Exception as error:  # a broken scenario (or a mount that failed) must not hide the others
                    problems.append(f"{type(error).__name__}: {error}")
                took = time.monotonic() - began
                if problems:
                    failed += 1
                    print(f"FAIL  {label} ({took:.1f} s)")
                    for problem in problems:
                        print(f"        {problem}")
                else:
                    passed += 1
                    print(f"ok    {label} ({took:.1f} s)")
                sys.stdout.flush()
    if photographed:
        if screenshot.exists():
            print(f"error box photographed: {screenshot}")
        else:
            print("FAIL  no photograph of the error box was taken")
            failed += 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if failed:
        return 1
    return SKIPPED if skipped and not passed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=Path)
    parser.add_argument("--group", choices=("all", "plain", "mounts", "win64", "probation", "win64-probation"),
                        default="plain")
    parser.add_argument("--updater", type=Path)
    parser.add_argument("--only", nargs="+")
    args = parser.parse_args()
    # ctest ends a test that runs too long with SIGTERM first: clean up as on any other exit.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    return run_suite(args.build.resolve(), args.group, args.only, args.updater and args.updater.resolve())


if __name__ == "__main__":
    sys.exit(main())
