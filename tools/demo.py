#!/usr/bin/env python3
"""Performs one real self-update under Wine in a throwaway sandbox and tells what happened, the way a
release reaches a user: a publisher's server on this machine's loopback address serves a feed and
tarvex.exe v2; the installed tarvex.exe v1 (a stand-in built with the client library) asks
check_for_update of the feed, downloads v2 with download_update (which checks its size, its SHA-256
and the updater's own rules before staging it), starts updater.exe with start_updater and exits; the
updater swaps the programs and starts v2.

Usage: demo.py BUILD_DIR    (the win32 build folder with updater.exe and e2e-helpers/)
Exits non-zero when the update did not happen. It keeps a Wine prefix and an Xvfb of its own, so
it never meets the end-to-end tests' (or their processes) even when both run at once.
"""
import signal
import shutil
import subprocess
import sys
import time
from pathlib import Path

from wine_sandbox import OTHER_STAGED_FILE, QUICK, RUN_LIMIT, STAGING, Environment, Run, Setup, ensure_wine, win

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from release_server import ReleaseServer, Resource, feed  # noqa: E402

FEED, PROGRAM = "/tarvex/stable.txt", "/tarvex/tarvex-2.0.0.0.exe"


def run_demo(build):
    ensure_wine()
    server = ReleaseServer()
    try:
        with Environment(build, work="demo", prefix="demo-wineprefix") as env:
            env.contents["fetch"] = (env.helpers / "tarvex_v1_fetch.exe").read_bytes()
            run = Run(env, Setup("demo", installed={"tarvex.exe": "fetch", "updater.exe": "updater"}, staged=""))
            v2 = run.content("v2")
            # The loopback server speaks plain HTTP, which the call allows here (--http); a real feed is https://.
            program_url, feed_url = server.url(PROGRAM), server.url(FEED)
            feed_text = feed("2.0.0.0", program_url, v2)
            server.files = {FEED: Resource(feed_text), PROGRAM: Resource(v2)}
            staged = f"{run.temp_win}{STAGING}".replace("/", "\\")
            print(f"1. Installation folder {win(run.install)} holds tarvex.exe v1 and updater.exe beside it.")
            print(f"2. The publisher's server on 127.0.0.1 serves {feed_url}:")
            for line in feed_text.decode().splitlines():
                print(f"       {line}")
            print("3. tarvex.exe v1 calls check_for_update, then download_update (to "
                  f"{staged} once checked), then start_updater, and exits.")
            done = _run(env, run, feed_url, server, v2)
            shutil.rmtree(env.work, ignore_errors=True)
    finally:
        server.close()
    if not done:
        print("The update did not happen as it should: v2 fetched once, installed and started once, nothing else "
              "left, no box.")
        return 1
    print("Update done: v2 was found, downloaded, checked, installed and started. The sandbox has been removed.")
    return 0


def _run(env, run, feed_url, server, v2):
    run.prepare()
    report, launched = run.root / "answers.txt", run.root / "launcher.txt"
    with (run.root / "stdout.txt").open("wb") as out, (run.root / "stderr.txt").open("wb") as err:
        launcher = env.wine(env.helpers / "launcher.exe", win(launched), run.temp_win, win(run.install),
                            win(run.install / "tarvex.exe"), feed_url, win(report), "--http", "--install",
                            env=run.wine_env(), stdout=out, stderr=err)
        try:
            launcher.wait(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            launcher.kill()
            launcher.wait(timeout=QUICK)
    # The updater runs on after v1 exits: wait for it and the v2 it starts.
    deadline = time.monotonic() + RUN_LIMIT
    while run.processes() and time.monotonic() < deadline:
        time.sleep(0.1)
    left = run.processes()
    run.finish()
    answers = dict(line.split(" ", 1) for line in report.read_text(encoding="utf-8").splitlines()) \
        if report.exists() else {}
    print(f"4. check_for_update: {answers.get('message-check', 'no answer')}")
    progress = answers.get("download", "").split()
    if progress:
        print(f"   download_update: progress reported {progress[4]} times, the last at {progress[5]} of {len(v2)} "
              f"bytes; the server sent {server.sent(PROGRAM)} bytes.")
    print(f"   download_update: {answers.get('message-download', 'no answer')}")
    started = answers.get("start_updater", "").split()
    print(f"   start_updater: {'succeeded' if started == ['0', '0'] else 'failed: ' + ' '.join(started) or 'not called'}")
    files = run.snapshot(run.install)
    installed = files.get("tarvex.exe")
    version = run.name_of(installed) if installed else "missing"
    version = {"fetch": "v1 (unchanged)"}.get(version, version)
    # The sandbox puts a file of another program's in the staging folder; only the update's own count.
    staged_left = sorted(name for name in run.snapshot(run.temp / "Tarvex") if name != OTHER_STAGED_FILE.name)
    starts = run.read_starts()
    print(f"5. tarvex.exe in the installation folder is now {version}; the staging folder holds "
          f"{', '.join(staged_left) or 'nothing of the update'}; the installation folder holds {', '.join(files)}.")
    for start in starts:
        print(f"6. Started: tarvex.exe {start['version']}, command line {start['command_line']!r}, in {start['cwd']}.")
    return (version == "v2" and started == ["0", "0"] and not staged_left and sorted(files) == ["tarvex.exe", "updater.exe"]
            and [s["version"] for s in starts] == ["v2"] and not left and server.sent(PROGRAM) == len(v2))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    sys.exit(run_demo(Path(sys.argv[1]).resolve()))
