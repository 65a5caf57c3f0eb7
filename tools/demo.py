#!/usr/bin/env python3
"""Performs one real self-update under Wine in a throwaway sandbox and tells what happened: the
installed tarvex.exe v1 (a stand-in built with the client library) is given a downloaded v2,
stages it and starts updater.exe with the library's two calls, and exits; the updater swaps the
programs and starts v2.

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
        run = Run(env, Setup("demo", installed={"tarvex.exe": "v1c", "updater.exe": "updater"}, staged="",
                             downloaded="v2"))
        staged = f"{run.temp_win}{STAGING}".replace("/", "\\")
        print(f"1. Installation folder {win(run.install)} holds tarvex.exe v1 and updater.exe beside it.")
        print(f"2. tarvex.exe v1 has downloaded v2 to {env.windows_path(run.download)} and is started with its path.")
        print(f"3. v1 calls tarvex_update::stage_file (v2 is written to {staged}),")
        print("   then tarvex_update::start_updater, and exits; the updater waits one second, then swaps the files.")
        try:
            run.execute()
        finally:
            run.finish()
        installed = run.files.get("tarvex.exe")
        version = run.name_of(installed) if installed else "missing"
        version = {"v1c": "v1 (unchanged)"}.get(version, version)
        staged_left = "tarvex.exe" in run.staging_files
        v1_started, updated = run.starts[:1], run.starts[1:]
        status = run.exit_codes[0] if run.exit_codes else None
        meaning = {0: "both calls succeeded", 3: "stage_file failed", 4: "start_updater failed"}.get(status, "")
        print(f"4. v1 {'started' if v1_started else 'did not start'} and exited with status {status}"
              f"{f' ({meaning})' if meaning else ''}; {len(run.boxes)} error box(es) appeared.")
        if status:
            print("   v1 said: " + (run.stderr.decode(errors="replace").strip() or "nothing"))
        print(f"5. tarvex.exe in the installation folder is now {version}; "
              f"the staged copy is {'still there' if staged_left else 'gone'}; "
              f"the folder holds {', '.join(run.files) or 'nothing'}.")
        for start in updated:
            print(f"6. Started: tarvex.exe {start['version']}, {start['ms'] - run.start_ms} ms after v1, "
                  f"command line {start['command_line']!r}, in {start['cwd']}.")
        done = (run.exit_codes == [0] and version == "v2" and not staged_left and not run.boxes
                and sorted(run.files) == ["tarvex.exe", "updater.exe"] and len(v1_started) == 1
                and [s["version"] for s in updated] == ["v2"] and not run.left_running)
        shutil.rmtree(env.work, ignore_errors=True)
    if not done:
        print("The update did not happen as it should: v2 installed and started once, nothing else left, no box.")
        return 1
    print("Update done: v2 was installed and started. The sandbox has been removed.")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    sys.exit(run_demo(Path(sys.argv[1]).resolve()))
