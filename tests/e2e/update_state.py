"""What the client library answers under Wine before and after an update: the stand-in main program
built with it ("v1c", installed as tarvex.exe, or as myapp.exe) is started with "--state REPORT" from
the user's download folder and writes what can_update(), pending_update() and other_instances() say,
and their message() texts. The installation folder may be a read-only mount (root only), lack
updater.exe, the staged program be whole, half written, or signed by another key than the
installation, and a second copy of tarvex.exe may be running; nothing may change, and the probe of
the installation folder must leave nothing behind.
"""
import dataclasses
import re
import shutil
import subprocess

from wine_sandbox import QUICK, RUN_LIMIT, Run, Setup, win

# The enums of client/tarvex_update.h, by number.
BLOCKERS = ("None", "ModulePath", "NotInstalledProgram", "NoUpdater", "FolderNotWritable", "NoTempFolder",
            "ProgramNotReplaceable")
PENDING = ("None", "Retry", "NotWhole", "OtherSigner", "Older", "Unreadable", "Blocked")
INSTANCES = ("None", "Running", "Unknown")
ERROR_FILE_NOT_FOUND = 2
ERROR_ACCESS_DENIED = 5
ERROR_NOT_SUPPORTED = 50


@dataclasses.dataclass
class StateScenario:
    setup: Setup
    can_update: tuple = ("None", 0)
    pending_update: tuple = ("None", 0)  # with a third item, the blocker, when Blocked
    other_instances: tuple = ("None", 0)
    program: str = "tarvex.exe"  # the stand-in's name in the installation folder
    # What e2e.py asks of every scenario.
    repeat: int = 1
    order: str = ""
    boxes: int = 0

    @property
    def name(self):
        return self.setup.name

    @property
    def mounts(self):
        return bool(self.setup.install_volume)

    @property
    def contents(self):
        return {*self.setup.installed.values(), self.setup.staged} - {""}


def state(name, staged="", signed="", volume="", **answers):
    """The installed stand-in (signed with key `signed`, if any) and updater.exe, a staged program."""
    program = "v1c" + (f"@{signed}" if signed else "")
    return StateScenario(Setup(name, installed={"tarvex.exe": program, "updater.exe": "updater"}, staged=staged,
                               install_volume=volume), **answers)


# Wine refuses a file on a read-only mount as access denied (Windows says ERROR_WRITE_PROTECT for a
# write-protected volume, ERROR_ACCESS_DENIED for a folder without the right to create).
READ_ONLY = ("FolderNotWritable", ERROR_ACCESS_DENIED)
SCENARIOS = [
    state("library state: nothing staged"),
    state("library state: a whole program staged", staged="v2", pending_update=("Retry", 0)),
    state("library state: a half-written program staged", staged="v2/2", pending_update=("NotWhole", 0)),
    state("library state: signed installation, program signed by the same key", staged="v2@A", signed="A",
          pending_update=("Retry", 0)),
    state("library state: signed installation, program signed by another key", staged="v2@B", signed="A",
          pending_update=("OtherSigner", 0)),
    StateScenario(Setup("library state: no updater beside the program", installed={"tarvex.exe": "v1c"}, staged=""),
                  can_update=("NoUpdater", ERROR_FILE_NOT_FOUND)),
    # The updater would take the staged program, but cannot run: not "start it again".
    StateScenario(Setup("library state: no updater beside the program, a whole program staged",
                        installed={"tarvex.exe": "v1c"}, staged="v2"),
                  can_update=("NoUpdater", ERROR_FILE_NOT_FOUND),
                  pending_update=("Blocked", ERROR_FILE_NOT_FOUND, "NoUpdater")),
    # The main program installed under another name: the updater would leave it old for good.
    StateScenario(Setup("library state: program installed as myapp.exe",
                        installed={"myapp.exe": "v1c", "updater.exe": "updater"}, staged="v2"),
                  program="myapp.exe", can_update=("NotInstalledProgram", ERROR_NOT_SUPPORTED),
                  pending_update=("Blocked", ERROR_NOT_SUPPORTED, "NotInstalledProgram")),
    # A second copy of the installed tarvex.exe left open: the swap would fail while it runs.
    StateScenario(Setup("library state: a second copy of tarvex.exe running",
                        installed={"tarvex.exe": "v1c", "updater.exe": "updater"}, staged="",
                        installed_mode="running"),
                  other_instances=("Running", 0)),
    # Read-only mounts (root only).
    state("library state: read-only installation folder", volume="read-only", can_update=READ_ONLY),
    state("library state: read-only installation folder, a half-written program staged", staged="v2/2",
          volume="read-only", can_update=READ_ONLY, pending_update=("NotWhole", 0)),
    state("library state: read-only signed installation, program signed by another key", staged="v2@B",
          signed="A", volume="read-only", can_update=READ_ONLY, pending_update=("OtherSigner", 0)),
]


def without_mounts(prefix):
    """The scenarios any user can run, named with `prefix` (for another build's run of them)."""
    return [dataclasses.replace(s, setup=dataclasses.replace(s.setup, name=prefix + s.name))
            for s in SCENARIOS if not s.mounts]


def parse(report):
    """({"can_update": (name, error), "pending_update": (name, error[, blocker]), "other_instances": (name,
    error)}, {call: message text}) from the stand-in's report."""
    def named(names, number):
        return names[int(number)] if int(number) < len(names) else f"unknown {number}"

    answers, messages = {}, {}
    for line in report.splitlines():
        if line.startswith("message "):
            _, call, text = line.split(" ", 2)
            messages[call] = text
            continue
        call, number, error, *rest = line.split()
        names = {"can_update": BLOCKERS, "pending_update": PENDING, "other_instances": INSTANCES}[call]
        answers[call] = (named(names, number), int(error))
        if call == "pending_update" and answers[call][0] == "Blocked":
            answers[call] += (named(BLOCKERS, rest[0]),)
    return answers, messages


def execute(env, scenario):
    """Runs the stand-in once in a fresh sandbox and returns the problems."""
    run = Run(env, dataclasses.replace(scenario.setup, relay=False))
    problems = []
    try:
        run.prepare()
        before = {"installation": run.snapshot(run.install), "staging": run.snapshot(run.temp / "Tarvex"),
                  "temp": run.snapshot(run.temp)}
        report, answers_file = run.root / "launcher.txt", run.root / "answers.txt"
        run.downloads.mkdir(parents=True, exist_ok=True)
        with (run.root / "stdout.txt").open("wb") as stdout, (run.root / "stderr.txt").open("wb") as stderr:
            launcher = env.wine(env.helpers / "launcher.exe", win(report), run.temp_win, win(run.downloads),
                                win(run.install / scenario.program), "--state", win(answers_file),
                                env=run.wine_env(), stdout=stdout, stderr=stderr)
            try:
                launcher.wait(timeout=RUN_LIMIT)
            except subprocess.TimeoutExpired:
                launcher.kill()
                launcher.wait(timeout=QUICK)
                problems.append("the stand-in did not finish in time and was killed")
        fields = dict(line.split() for line in report.read_text().splitlines()) if report.exists() else {}
        if fields.get("exit") != "0":
            problems.append(f"exit status of the stand-in: {fields.get('exit', 'none')}, "
                            f"stderr {(run.root / 'stderr.txt').read_bytes()[-500:]!r}")
        answers, messages = parse(answers_file.read_text(encoding="utf-8")) if answers_file.exists() else ({}, {})
        for call in ("can_update", "pending_update", "other_instances"):
            wanted = getattr(scenario, call)
            if answers.get(call) != wanted:
                problems.append(f"{call}: wanted {wanted}, got {answers.get(call, 'no answer')}")
            # Its sentence, with the system's own text for the error where there is one.
            text, error = messages.get(call, ""), wanted[1]
            if len(text) < 20 or (error and not re.search(rf" Windows error {error}: \S", text)):
                problems.append(f"message of {call}: {text!r}, wanted a sentence and Windows' text for {error}")
        run.release_blocker()
        # A question only: no probe left, nothing staged or removed.
        after = {"installation": run.snapshot(run.install), "staging": run.snapshot(run.temp / "Tarvex"),
                 "temp": run.snapshot(run.temp)}
        for where in before:
            if after[where] != before[where]:
                problems.append(f"{where} changed: before {sorted(before[where])}, after {sorted(after[where])}")
        if run.processes():
            problems.append("left running after the stand-in ended")
    finally:
        run.finish()
    if not problems:
        for folder in (run.install, run.downloads, run.root / "temp"):
            shutil.rmtree(folder, ignore_errors=True)
    return problems
