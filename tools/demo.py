#!/usr/bin/env python3
"""Performs one real update under Wine in a throwaway sandbox and tells what happened.

Usage: demo.py BUILD_DIR    (the win32 build folder with updater.exe and e2e-helpers/)
Exits non-zero when the update did not happen. It keeps a Wine prefix and an Xvfb of its own, so
it never meets the end-to-end tests' (or their processes) even when both run at once.
"""
import shutil
import signal
import sys
from pathlib import Path

from wine_sandbox import STAGING, Environment, Run, Setup, ensure_wine, win


def run_demo(build):
    ensure_wine()
    with Environment(build, work="demo", prefix="demo-wineprefix") as env:
        run = Run(env, Setup("demo"))
        print(f"1. Installation folder {win(run.install)} holds tarvex.exe v1.")
        print(f"2. v2 is staged at {run.temp_win}{STAGING}".replace("/", "\\"))
        print("3. Starting updater.exe there, as Tarvex would; it waits one second, then swaps the files.")
        try:
            run.execute()
        finally:
            run.finish()
        installed = run.files.get("tarvex.exe")
        version = run.name_of(installed) if installed else "missing"
        staged_left = "tarvex.exe" in run.staging_files
        print(f"4. updater.exe exited with status {run.exit_codes} after showing {len(run.boxes)} error box(es).")
        print(f"5. tarvex.exe in the installation folder is now {version}; "
              f"the staged copy is {'still there' if staged_left else 'gone'}; "
              f"the folder holds {', '.join(run.files) or 'nothing'}.")
        for start in run.starts:
            print(f"6. Started: tarvex.exe {start['version']}, {start['ms'] - run.start_ms} ms after the updater, "
                  f"command line {start['command_line']!r}, in {start['cwd']}.")
        done = (run.exit_codes == [0] and version == "v2" and not staged_left and not run.boxes
                and list(run.files) == ["tarvex.exe"] and [s["version"] for s in run.starts] == ["v2"])
        shutil.rmtree(env.work, ignore_errors=True)
    if not done:
        print("The update did not happen as it should: v2 installed and started once, nothing else left, no box.")
        return 1
    print("Update done: v2 was installed and started. The sandbox has been removed.")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    sys.exit(run_demo(Path(sys.argv[1]).resolve()))
