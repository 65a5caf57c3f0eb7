"""B4 under Wine: a roll-back due (rejected after the watch while tarvex.exe was held past the 30 s wait),
then tarvex.exe.old removed; the release rejects itself again: what does the updater it starts start?"""
import sys, time
from pathlib import Path
sys.path.insert(0, "/work/wt/r18b/tools"); sys.path.insert(0, "/work/wt/r18b/tests/e2e")
from wine_sandbox import Environment, Run, Setup
import probation

build = Path("/work/wt/r18b/build/win32")
with Environment(build, prefix="e2e-wineprefix", arch="win32") as env:
    setup = Setup("review B4 roll-back due, kept program gone", installed={"tarvex.exe": "p1", "updater.exe": "updater"},
                  staged="p2exit", relay=False)
    run = Run(env, setup)
    try:
        run.execute()
        print("after the run:", sorted(p.name for p in run.install.iterdir()))
        hold = env.wine(env.helpers / "hold_open.exe", env.windows_path(run.install / "tarvex.exe"),
                        env.windows_path(run.root / "ready"), env.windows_path(run.root / "release"),
                        cwd=run.install, env=run.wine_env())
        for _ in range(200):
            if (run.root / "ready").exists(): break
            time.sleep(0.05)
        print("held:", (run.root / "ready").exists())
        print(probation.start_next(run, "reject"))
        deadline = time.monotonic() + 45
        while run.processes() and time.monotonic() < deadline: time.sleep(0.5)
        print("after the held roll-back, running:", run.processes())
        (run.root / "release").write_text("")
        hold.wait(timeout=30)
        print("record:", (run.install / "tarvex.exe.upd").read_bytes().hex())
        (run.install / "tarvex.exe.old").unlink()  # quarantined / cleaned up
        print("folder:", sorted(p.name for p in run.install.iterdir()))
        print(probation.start_next(run, "reject"))
        deadline = time.monotonic() + 30
        while run.processes() and time.monotonic() < deadline: time.sleep(0.2)
        print("folder:", sorted(p.name for p in run.install.iterdir()))
        print("tarvex.exe is", run.name_of(run.snapshot(run.install)["tarvex.exe"]))
        print((run.install / "probation.log").read_text())
    finally:
        run.finish()
