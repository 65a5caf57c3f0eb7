"""What a scenario must have left behind: the checks on a run the sandbox reports."""
import re

import relay
from wine_sandbox import win

NO_ARGUMENTS = ("tarvex.exe", '"tarvex.exe"')  # Wine quotes the application name where Windows passes it as given


def describe(run, files):
    return {name: run.name_of(state) if state else "folder" for name, state in files.items()} or "none"


def check_files(run, folder_files, wanted, what):
    """The folder holds exactly the files wanted, each byte for byte."""
    got = describe(run, folder_files) if folder_files else {}
    want = dict(wanted)
    return [] if got == want else [f"{what}: wanted {want or 'nothing'}, got {got or 'nothing'}"]


def check_run(run, scenario):
    """Returns a list of what went wrong in one run of the updater."""
    s, problems = run.setup, []

    def expect(what, wanted, got):
        if wanted != got:
            problems.append(f"{what}: wanted {wanted!r}, got {got!r}")

    problems += run.harness_problems()
    if s.downloaded:
        expect("exit status of tarvex.exe after stage_file and start_updater", [0], run.exit_codes)
    else:
        expect("exit status of each updater", [0] * s.updaters, run.exit_codes)
    if not s.relay:
        expect("stdout", b"", run.stdout)
        expect("stderr", b"", run.stderr)
    problems += check_files(run, run.files, scenario.after, "files in the current directory")
    if s.other_cwd:  # the real installation folder stays as it was
        problems += check_files(run, run.install_files, s.installed, "installation folder")
    staging = {"readme.txt": "readme"}
    if scenario.staged_after:
        staging["tarvex.exe"] = scenario.staged_after
    problems += check_files(run, run.staging_files, staging, "staging folder")
    problems += check_files(run, run.temp_files, {"Tarvex/": "folder"}, "temporary folder")
    expect("error boxes", scenario.boxes, len(run.boxes))
    by_updater = run.starts
    if s.downloaded:  # first the launcher's start of the main program, which starts the updater
        main, by_updater = run.starts[:1], run.starts[1:]
        problems += check_main_program_start(run, main)
    expect("programs started", sorted(scenario.started), sorted(start["version"] for start in by_updater))
    for start in by_updater:
        if start["command_line"] not in NO_ARGUMENTS:
            problems.append(f"started program's command line: {start['command_line']!r}")
        expect("started program's current directory", win(run.cwd).lower(), start["cwd"].rstrip("\\").lower())
        expect("started program's environment inherited", "inherited", start["mark"])
        if start["ms"] - run.start_ms < 1000:
            problems.append(f"started {start['ms'] - run.start_ms} ms after the updater, wanted >= 1000")
    if s.installed_mode == "read-only" and (run.cwd / "tarvex.exe").exists():
        expect("tarvex.exe still read-only", False, bool((run.cwd / "tarvex.exe").stat().st_mode & 0o222))
    if s.relay:
        trace = run.stderr.decode(errors="replace")
        problems += relay.check_trace(trace, run.updater_name, run.content("updater"), scenario.boxes,
                                      scenario.order, "tarvex.exe" in s.installed, s.updaters, scenario.verify)
        if s.downloaded:
            problems += [f"main program: {p}" for p in relay.check_main_program(
                trace, win(run.install / "tarvex.exe"), run.content(s.installed["tarvex.exe"]), win(run.install),
                run.temp_win + "Tarvex\\tarvex.exe")]
    return problems


def check_main_program_start(run, starts):
    """The installed program, started by the launcher from the download folder with the new program's path."""
    if not starts:
        return ["the installed tarvex.exe did not start"]
    start, wanted = starts[0], run.setup.installed["tarvex.exe"]
    problems = []
    if start["version"] != re.match(r"v\d", wanted)[0]:
        problems.append(f"the first program started was {start['version']}, wanted the installed {wanted}")
    if "--update" not in start["command_line"] or run.env.windows_path(run.download) not in start["command_line"]:
        problems.append(f"the installed program's command line: {start['command_line']!r}")
    if start["cwd"].rstrip("\\").lower() != win(run.launch_cwd).lower():
        problems.append(f"the installed program ran in {start['cwd']}, wanted {win(run.launch_cwd)}")
    return problems


def after_kill(run):
    """Killed at any instant, the updater leaves the old program whole where it was, and starts nothing."""
    problems = []
    installed = run.files.get("tarvex.exe")
    if not installed or run.name_of(installed) != run.setup.installed["tarvex.exe"]:
        problems.append(f"tarvex.exe is not the whole old program: the folder holds {describe(run, run.files)}")
    if run.starts:
        problems.append(f"a program was started: {run.starts}")
    if run.left_running:
        problems.append(f"left running after the kill (ended now): {run.left_running}")
    return problems
