"""A sandbox for running the real updater.exe under Wine and reporting what happened: started by a
launcher as Tarvex starts it, or, in a round trip, by a stand-in main program that stages its new
version through the client library and starts the updater itself.

It sets things up and reports; it judges nothing (the tests in tests/e2e/ do):
a Wine prefix kept per build folder (32-bit, or 64-bit where a 64-bit main program
starts the 32-bit updater), with Wine's virtual desktop so windows
get the frames Windows draws; an Xvfb of its own; installation and temporary
folders made afresh for each run, on small or read-only mounts where asked;
error boxes found and dismissed (or their updater killed) as real windows;
and afterwards the files, boxes, program starts, exit codes, output and trace.

Nothing it starts outlives it: every external call has a time limit, the
processes of a run are ended when the run is over, and a guard process ends
the rest (Xvfb, wineserver, Wine's services, mounts) should the process using
the sandbox die without cleaning up.
"""
import dataclasses
import fcntl
import hashlib
import json
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SKIPPED = 77
BOX_TITLE = "Tarvex Update"
STAGING = Path("Tarvex") / "tarvex.exe"
OTHER_STAGED_FILE = Path("Tarvex") / "readme.txt"
START_LOG = "tarvex-starts.log"
MIB = 1 << 20
# The Wine to use; pointing these elsewhere shows what a broken setup does.
WINE = os.environ.get("WINE", "wine")
WINESERVER = os.environ.get("WINESERVER", "wineserver")
# Wine's 64-bit loader, which a 64-bit prefix needs besides the 32-bit one (Debian's wine64 package).
WINE64 = os.environ.get("WINE64", "/usr/lib/wine/wine64")
# Time limits, in seconds, for the external calls.
QUICK = 30  # xdotool, import, wineserver -k, mount
PREFIX_SETUP = 600  # wineboot on a fresh prefix
RUN_LIMIT = 120  # one updater run, boxes included
# Bumped when the prefix's setup below changes, so an older prefix is made anew.
PREFIX_RECIPE = "Wine's fonts in C:\\windows\\Fonts, relay from programs only, no crash dialog, v3"
# A +relay trace shows the calls made from these modules too unless they are named here. Only the
# calls of the programs under test are read, and the signature check alone (crypt32 hashing the
# file through its own calls) would otherwise fill a hundred megabytes.
RELAY_QUIET_MODULES = ("winex11.drv;winemac.drv;user32;gdi32;advapi32;kernel32;kernelbase;ntdll;msvcrt;ucrtbase;"
                       "sechost;bcrypt;zlib1;win32u;version;crypt32;wintrust;imm32;uxtheme;dbghelp;imagehlp;"
                       "rsaenh;comctl32;rpcrt4;combase;ole32;msimg32;shell32;shlwapi;shcore")
# What a traced run logs: the calls, the DLLs loaded, and which file each WinVerifyTrust checks.
RELAY_CHANNELS = "+relay,+loaddll,+wintrust"
# The stand-ins for tarvex.exe, by content name (see Setup).
STAND_INS = {"v1": "tarvex_v1.exe", "v2": "tarvex_v2.exe", "v1c": "tarvex_v1_client.exe"}
# Their file versions: 1.0.0.0 and 2.0.0.0 as above; version 2's twin (2.0.0.0, other bytes), a later
# build of it (2.0.0.1) and one without a version resource; and builds whose key list holds a
# placeholder line (tests/e2e/signing.py writes a key there before signing).
STAND_INS.update({"v2t": "tarvex_v2_twin.exe", "v2b": "tarvex_v2_build1.exe", "v2u": "tarvex_v2_unversioned.exe",
                  "v1k": "tarvex_v1_keys.exe", "v2k": "tarvex_v2_keys.exe", "v1ck": "tarvex_v1_client_keys.exe"})
# The releases of the probation scenarios (tests/e2e/probation.py): version 1 installed before, and
# version 2 ending its first start in each way, on probation or (p2plain*) without the opt-in.
STAND_INS.update({"p1": "probation_v1.exe", "p2av": "probation_v2_access_violation.exe",
                  "p2throw": "probation_v2_throw.exe", "p2dll": "probation_v2_missing_dll.exe",
                  "p2reject": "probation_v2_reject.exe", "p2confirm": "probation_v2_confirm.exe",
                  "p2exit": "probation_v2_exit.exe", "p2stay": "probation_v2_stay.exe",
                  "p2plainav": "probation_v2_plain_access_violation.exe",
                  "p2plainconfirm": "probation_v2_plain_confirm.exe"})


def win(path):
    """The Windows name Wine gives a Unix path on drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


def deepen(folder, length):
    """A folder below `folder` whose Windows path, with its closing backslash, has `length` characters."""
    need = length - 1 - len(win(folder))
    while need > 0:
        segment = min(100, need - 1)
        if need - segment - 1 == 1:  # never leave a single character, which no segment can fill
            segment -= 1
        folder /= "d" * segment
        need -= segment + 1
    return folder


def must_run_here():
    """Where the end-to-end tests are meant to run, a setup that fails is a failure, not a skip."""
    if os.environ.get("CI", "").lower() in ("true", "1", "yes"):
        return "CI=true"
    if os.geteuid() == 0:
        return "running as root"
    return ""


def ensure_wine(arch="win32"):
    """Sets Wine up, for a 64-bit prefix too where `arch` is "win64". Where the tests must run
    (CI=true, or root) a failed setup exits 1 with the reason; elsewhere it exits with the skipped
    status and says why."""
    reason = None
    try:
        setup = subprocess.run([str(REPO / "scripts" / "require-wine.sh")], capture_output=True, text=True,
                               timeout=1800, stdin=subprocess.DEVNULL)
        if setup.returncode != 0:
            reason = f"scripts/require-wine.sh exited {setup.returncode}:\n{setup.stderr.strip()}"
        else:
            # A 64-bit prefix runs 64-bit programs with the 64-bit loader and 32-bit ones (the updater)
            # with the 32-bit loader, which require-wine.sh has made sure of.
            for loader in [WINE] + ([WINE64] if arch == "win64" else []):
                probe = subprocess.run([loader, "--version"], capture_output=True, text=True, timeout=120,
                                       stdin=subprocess.DEVNULL)
                if probe.returncode != 0:
                    reason = f"'{loader} --version' exited {probe.returncode}:\n{probe.stderr.strip()}"
                    break
    except subprocess.TimeoutExpired as error:
        reason = f"'{' '.join(map(str, error.cmd))}' did not finish within {error.timeout} s"
    except OSError as error:
        reason = f"{error}"
    if reason is None:
        return
    why = must_run_here()
    if why:
        print(f"FAIL: Wine cannot be set up, and this machine must run these tests ({why}):\n{reason}")
        sys.exit(1)
    print(f"skipped: Wine cannot be set up here, and this is neither root nor CI:\n{reason}")
    sys.exit(SKIPPED)


# --- processes ------------------------------------------------------------------------------------------

def _proc_entries(pid, name):
    try:
        return Path(f"/proc/{pid}/{name}").read_bytes().split(b"\0")
    except OSError:
        return []


def alive(pid):
    """True while the process exists and is not a zombie waiting to be reaped."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


def command_line(pid):
    return " ".join(part.decode(errors="replace") for part in _proc_entries(pid, "cmdline") if part)


def program_of(pid):
    """What a process runs, in lower case: for a Windows program, its path as Wine shows it."""
    entries = _proc_entries(pid, "cmdline")
    return entries[0].decode(errors="replace").lower() if entries else ""


def processes_with(*entries):
    """The live processes whose initial environment holds every one of `entries` ("NAME=value")."""
    wanted = [entry.encode() for entry in entries]
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        environ = _proc_entries(name, "environ")
        if environ and all(entry in environ for entry in wanted) and alive(int(name)):
            found.append(int(name))
    return found


def kill(pids, wait=10):
    """Ends these processes (ours, by id) and waits until they are gone; returns those still there."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        left = [pid for pid in pids if alive(pid)]
        if not left:
            return []
        time.sleep(0.05)
    return [pid for pid in pids if alive(pid)]


def end(process, ask):
    """Asks `process` to end (`ask()`), and kills it if it has not within QUICK seconds."""
    ask()
    try:
        process.wait(timeout=QUICK)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=QUICK)


def run(command, timeout=QUICK, **kwargs):
    """subprocess.run with a time limit and no standard input."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([str(part) for part in command], timeout=timeout, **kwargs)


def _cleanup(state):
    """Ends what an environment started and undoes its mounts; used by the environment itself on
    exit and by its guard should the process that made it die first."""
    prefix_entry = f"WINEPREFIX={state['prefix']}"
    try:
        run([WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=state["prefix"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        pass
    kill(processes_with(prefix_entry))
    xvfb = state.get("xvfb")
    if xvfb and command_line(xvfb).startswith("Xvfb"):  # not a process that took its id since
        kill([xvfb])
    for mount in reversed(state.get("mounts", [])):
        for how in (["umount", mount], ["umount", "-l", mount]):
            try:
                if run(how, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                    break
            except (OSError, subprocess.TimeoutExpired):
                pass
    if state.get("other_volume"):
        shutil.rmtree(state["other_volume"], ignore_errors=True)


def _guard(state_path):
    """Waits, detached, for the process that made the environment to end; cleans up after it
    unless it said goodbye first (it ends this guard once it has cleaned up itself)."""
    owner = os.getppid()
    if os.fork():
        os._exit(0)  # the guard goes on in a grandchild nobody waits for, out of the owner's process tree
    os.setsid()
    print(os.getpid(), flush=True)
    os.close(1)
    try:
        handle = os.pidfd_open(owner)
        select.select([handle], [], [])
    except OSError:
        pass  # the owner is gone already
    _cleanup(json.loads(Path(state_path).read_text()))
    Path(state_path).unlink(missing_ok=True)


# --- the environment -------------------------------------------------------------------------------------

class Environment:
    """A Wine prefix kept per build folder, used by one run at a time, and an Xvfb of its own."""

    def __init__(self, build, work="e2e", prefix="e2e-wineprefix", virtual_desktop=True, arch="win32"):
        """`arch`: "win32" for a 32-bit prefix, "win64" for a 64-bit one, which runs 64-bit main
        programs beside the 32-bit updater."""
        self.build = Path(build)
        self.arch = arch
        self.virtual_desktop = virtual_desktop
        self.helpers = self.build / "e2e-helpers"
        self.updater = self.build / "updater.exe"  # the program under test
        self.prefix = self.build / prefix
        self.work = self.build / work
        self.other_volume = None
        self.xvfb = None
        self.desktop = None
        self.guard = None
        self.lock = None
        self.mounts = []
        self.state_path = self.build / f"{prefix}.state.json"
        # File contents the runs may name besides the built-in ones (see Setup), such as signed programs.
        self.contents = {}
        self.env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEARCH=arch, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d", LC_ALL="C.UTF-8")
        self.env.pop("DISPLAY", None)

    # The state a guard needs to clean up after us.
    def _save_state(self):
        state = dict(prefix=str(self.prefix), xvfb=self.xvfb.pid if self.xvfb else None, mounts=self.mounts,
                     other_volume=str(self.other_volume) if self.other_volume else None)
        self.state_path.write_text(json.dumps(state))
        return state

    def __enter__(self):
        try:
            self._enter()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _enter(self):
        self.build.mkdir(parents=True, exist_ok=True)
        self.lock = open(self.build / f"{self.prefix.name}.lock", "w")
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.lock.close()
            self.lock = None
            raise RuntimeError(f"another run is using the Wine prefix {self.prefix}") from None
        # Left by a run of ours that was killed before it could clean up (we hold the lock now).
        if self.state_path.exists():
            try:
                _cleanup(json.loads(self.state_path.read_text()))
            except ValueError:
                pass
        kill(processes_with(f"WINEPREFIX={self.prefix}"))
        self._save_state()
        guard = subprocess.Popen([sys.executable, __file__, "--guard", str(self.state_path)],
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([guard.stdout], [], [], QUICK)
        self.guard = int(guard.stdout.readline()) if ready else None
        guard.wait(timeout=QUICK)
        guard.stdout.close()
        if not self.guard:
            raise RuntimeError("the guard process did not start")

        self._start_xvfb()
        self._save_state()
        self._prepare_prefix()
        # Wine's services and desktop start with the first program and stop with the last;
        # keep them up from here to the end, as Windows does.
        ready, self.release = self.build / f"{self.prefix.name}.desktop-ready", self.build / f"{self.prefix.name}.desktop-release"
        ready.unlink(missing_ok=True)
        self.release.unlink(missing_ok=True)
        self.desktop = self.wine(self.helpers / "keep_desktop.exe", win(ready), win(self.release),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not ready.exists() and self.desktop.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if not ready.exists():
            raise RuntimeError("Wine's desktop did not come up within 60 s")
        ready.unlink()
        # Drive T: on another file system, for a move from one volume to another.
        self.other_volume = Path(tempfile.mkdtemp(prefix=f"tarvex-{self.prefix.name}-", dir="/dev/shm"))
        self._save_state()
        t_drive = self.prefix / "dosdevices" / "t:"
        if t_drive.is_symlink() or t_drive.exists():
            t_drive.unlink()
        t_drive.symlink_to(self.other_volume)
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)

    def _start_xvfb(self):
        for display in range(90, 300):
            if Path(f"/tmp/.X{display}-lock").exists():  # a live server's (a stale socket alone is reused)
                continue
            # Xvfb writes the display number to the pipe once it accepts clients, or exits when
            # another server took the number first; it dies with us (pdeathsig). The pipe stays open
            # as long as Xvfb runs: a write to a closed one would end it.
            readable, writable = os.pipe()
            xvfb = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", "Xvfb", f":{display}", "-displayfd",
                                     str(writable), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
                                    pass_fds=(writable,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            os.close(writable)
            answer = b""
            deadline = time.monotonic() + QUICK
            while not answer.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([readable], [], [], max(deadline - time.monotonic(), 0))
                chunk = os.read(readable, 64) if ready else b""
                if not chunk:
                    break
                answer += chunk
            if answer.strip() == str(display).encode() and xvfb.poll() is None:
                self.xvfb, self.xvfb_pipe = xvfb, readable
                self.env["DISPLAY"] = f":{display}"
                return
            os.close(readable)
            xvfb.kill()
            xvfb.wait(timeout=QUICK)
        raise RuntimeError("no free X display for Xvfb")

    def _prefix_recipe(self):
        wine_version = run([WINE, "--version"], capture_output=True, text=True).stdout.strip()
        fonts = sorted(p.name for p in Path("/usr/share/wine/fonts").glob("*.ttf"))
        desktop = "virtual desktop 1024x768" if self.virtual_desktop else "no virtual desktop"
        arch = "" if self.arch == "win32" else f", {self.arch}"  # a 32-bit prefix made before stays valid
        return f"{wine_version}\n{PREFIX_RECIPE}, {desktop}{arch}\n{' '.join(fonts)}\n"

    def _prepare_prefix(self):
        recipe = self._prefix_recipe()
        stamp = self.prefix / "tarvex-sandbox-recipe.txt"
        if (self.prefix / "system.reg").exists() and stamp.exists() and stamp.read_text() == recipe:
            return
        shutil.rmtree(self.prefix, ignore_errors=True)
        run([WINE, "wineboot", "-i"], timeout=PREFIX_SETUP, env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        # Windows keeps its fonts in C:\windows\Fonts; Debian's Wine does not load fonts-wine's from
        # its data folder, and without them the box has no Tahoma text and no Marlett close button.
        fonts = self.prefix / "drive_c" / "windows" / "Fonts"
        for font in Path("/usr/share/wine/fonts").glob("*.ttf"):
            shutil.copy(font, fonts / font.name)
        settings = self.prefix / "tarvex-sandbox.reg"
        text = ("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n"
                f"\"RelayFromExclude\"=\"{RELAY_QUIET_MODULES}\"\n\n")
        # A program that crashes ends with its exception's status (after winedbg's backtrace on stderr),
        # instead of Wine's crash dialog holding it until someone closes it.
        text += "[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\n\"ShowCrashDialog\"=dword:00000000\n\n"
        if self.virtual_desktop:
            # Wine's virtual desktop draws window frames as Windows does (Xvfb has no window manager).
            text += ("[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\n\"Desktop\"=\"Default\"\n\n"
                     "[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n\"Default\"=\"1024x768\"\n")
        settings.write_text(text)
        run([WINE, "regedit", "/S", win(settings)], timeout=PREFIX_SETUP, env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        run([WINESERVER, "-w"], timeout=PREFIX_SETUP, env=self.env)  # the registry is saved when it exits
        stamp.write_text(recipe)

    def close(self):
        """Ends everything this environment started and removes what it made; safe to call twice."""
        if not self.lock:
            return  # never got the prefix: what runs there is another run's
        try:
            if self.desktop:
                end(self.desktop, self.release.touch)
                self.release.unlink(missing_ok=True)
                self.desktop = None
        finally:
            _cleanup(dict(self._save_state(), xvfb=None))  # Wine first, while its X server is still there
            if self.xvfb:  # asked to end, Xvfb removes its socket and lock file
                end(self.xvfb, self.xvfb.terminate)
                os.close(self.xvfb_pipe)
                self.xvfb = None
            self.mounts, self.other_volume = [], None
            t_drive = self.prefix / "dosdevices" / "t:"
            if t_drive.is_symlink():
                t_drive.unlink()
            if self.guard and "--guard" in command_line(self.guard):  # still our guard, not a newcomer
                try:
                    os.kill(self.guard, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            self.guard = None
            self.state_path.unlink(missing_ok=True)
            if self.lock:
                self.lock.close()
                self.lock = None

    def windows_path(self, path):
        """The Windows name of a path, on drive T: where it lies on the other volume."""
        if self.other_volume and Path(path).is_relative_to(self.other_volume):
            return "T:\\" + str(Path(path).relative_to(self.other_volume)).replace("/", "\\")
        return win(path)

    def wine(self, *args, **kwargs):
        """Starts a Windows program; it is killed should the process that started it die."""
        return subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", WINE, *map(str, args)],
                                env=kwargs.pop("env", self.env), stdin=kwargs.pop("stdin", subprocess.DEVNULL),
                                **kwargs)

    def mount(self, *how, target):
        """Mounts as `mount *how target` would, undone when the environment closes; raises with the reason."""
        done = run(["mount", *how, target], capture_output=True, text=True)
        if done.returncode != 0:
            raise OSError(f"mount {' '.join(map(str, how))} {target}: {done.stderr.strip()}")
        self.mounts.append(str(target))
        self._save_state()

    def unmount(self, target):
        target = str(target)
        if target in self.mounts:
            run(["umount", target], check=True, capture_output=True)
            self.mounts.remove(target)
            self._save_state()

    def dismiss(self, window):
        """Presses Return in a box, as a person would."""
        run(["xdotool", "windowfocus", "--sync", window], env=self.env, stderr=subprocess.DEVNULL)
        run(["xdotool", "key", "Return"], env=self.env)

    def boxes(self, visible=True):
        """The error boxes now on screen, as X window ids."""
        found = run(["xdotool", "search", *(["--onlyvisible"] if visible else []), "--name", f"^{BOX_TITLE}$"],
                    env=self.env, capture_output=True, text=True)
        return found.stdout.split()


# --- boxes ---------------------------------------------------------------------------------------------

@dataclasses.dataclass
class Box:
    window: str
    seen: float  # time.monotonic() when it was found
    closed: bool = False


class BoxWatcher(threading.Thread):
    """Finds each error box as a real window and dismisses it with Return, as a person would, or
    hands it to `on_box` (which may, say, kill its updater)."""

    def __init__(self, env, screenshot=None, on_box=None):
        super().__init__(daemon=True)
        self.env, self.screenshot, self.on_box = env, screenshot, on_box
        self.boxes = []
        self.errors = []
        self.done = threading.Event()

    def run(self):
        try:
            self._watch()
        except Exception as error:  # reported with the run, never lost in a thread
            self.errors.append(f"box watcher: {type(error).__name__}: {error}")

    def _watch(self):
        while not self.done.is_set():
            new = [w for w in self.env.boxes() if w not in {b.window for b in self.boxes}]
            if not new:
                time.sleep(0.1)
                continue
            box = Box(new[0], time.monotonic())
            self.boxes.append(box)
            run(["xdotool", "windowfocus", "--sync", box.window], env=self.env.env, stderr=subprocess.DEVNULL)
            time.sleep(0.3)  # let Wine finish drawing it
            if self.screenshot and not self.screenshot.exists():
                run(["import", "-window", box.window, self.screenshot], env=self.env.env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.on_box:
                self.on_box(box)
            else:
                self.env.dismiss(box.window)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and box.window in self.env.boxes():
                time.sleep(0.1)
            box.closed = box.window not in self.env.boxes()
            if not box.closed:
                self.errors.append(f"error box {box.window} did not close")


# --- one run -------------------------------------------------------------------------------------------

@dataclasses.dataclass
class Setup:
    """What a sandbox holds before the updater runs, and how it is run. File contents are named:
    "v1", "v2" (the stand-ins for tarvex.exe), "v1c" (version 1 built with the client library: it
    updates itself when started with --update PATH), "v2+2.5MiB" (padded to that size with data of
    its own, still a whole program), "v2/2" (its first half), "text", "empty", "readme" (the staging
    folder's other file), "updater" (the updater under test); the other STAND_INS, padded or halved
    alike; and any name the environment's `contents` holds."""
    name: str
    installed: dict = dataclasses.field(default_factory=lambda: {"tarvex.exe": "v1"})  # installation folder
    staged: str = "v2"  # %TEMP%\Tarvex\tarvex.exe, or "" for none
    installed_mode: str = ""  # "running" (tarvex.exe runs during the run) or "read-only"
    hold_staged: bool = False  # staged file held open without delete sharing
    rewrite_copy: bool = False  # a program keeps trying to write, delete and rename tarvex.exe.new
    args: tuple = ()
    other_cwd: bool = False  # run from a folder other than the installation folder
    # "plain", "other-volume", "deep" (~200 chars), "too-long" (> 242 chars), or "cjk" (a folder named in Japanese)
    temp: str = "plain"
    install_volume: str = ""  # "" (the build folder), "tmpfs:SIZE" (e.g. "tmpfs:3m") or "read-only"
    relay: bool = False  # run under WINEDEBUG=RELAY_CHANNELS; the trace lands in `stderr`
    updaters: int = 1  # started at once
    # The round trip: the launcher starts the installed tarvex.exe (a build that updates itself) from
    # the user's download folder, with the path of this content downloaded there; it stages it and
    # starts the updater beside it. "" for the launcher starting the updater itself.
    downloaded: str = ""


@dataclasses.dataclass
class FileState:
    size: int
    sha256: str


def _padding(seed, size):
    """`size` bytes of data of its own, the same for the same seed."""
    generator = random.Random(seed)
    return b"".join(generator.randbytes(min(MIB, size - done)) for done in range(0, size, MIB))


class Run:
    """One sandbox: builds it, runs the updater there (again if asked), and reports what happened."""

    def __init__(self, env, setup):
        self.env, self.setup = env, setup
        self.root = root = env.work / re.sub(r"\W+", "-", setup.name, flags=re.ASCII)
        self.install = root / "install"
        self.cwd = root / "elsewhere" if setup.other_cwd else self.install
        if setup.temp == "other-volume":
            self.temp = env.other_volume / root.name
        else:
            self.temp = root / "temp"
            if setup.temp in ("deep", "too-long"):
                self.temp = deepen(self.temp, 200 if setup.temp == "deep" else 250)
            elif setup.temp == "cjk":
                self.temp /= "測試ユーザー"
        self.temp_win = env.windows_path(self.temp) + "\\"
        # Where the launcher starts its program: the updater in `cwd`, or for a round trip the
        # installed program in the user's download folder (the updater then works in `install`).
        self.downloads = root / "downloads"
        self.download = self.downloads / "tarvex-new.exe"
        self.launch_cwd = self.downloads if setup.downloaded else self.cwd
        self.updater_name = "updater.exe" if setup.downloaded else env.updater.name
        self.log = root / START_LOG
        self.token = f"TARVEX_E2E_RUN={root.name}-{os.getpid()}-{time.monotonic_ns()}"
        self._contents = {}
        self.blocker = None
        self.release = root / "release"
        self.runs = 0

    def content(self, name):
        """The bytes a content name stands for (see Setup)."""
        if name not in self._contents:
            if name in self.env.contents:
                data = self.env.contents[name]
            elif name == "updater":
                data = self.env.updater.read_bytes()
            elif name == "readme":  # the file beside the staged one that is not the updater's
                data = b"not the updater's\n"
            elif name == "text":
                data = b"Tarvex 2.0\r\nRelease notes: faster start, fewer bugs.\r\n"
            elif name == "empty":
                data = b""
            else:
                stand_ins = "|".join(map(re.escape, sorted(STAND_INS, key=len, reverse=True)))
                match = re.fullmatch(rf"({stand_ins})(?:\+([\d.]+)MiB)?(/2)?", name)
                if not match:
                    raise ValueError(f"unknown content {name!r}")
                data = (self.env.helpers / STAND_INS[match[1]]).read_bytes()
                if match[2]:
                    size = int(float(match[2]) * MIB)
                    data += _padding(name, size - len(data))
                if match[3]:
                    data = data[:len(data) // 2]
            self._contents[name] = data
        return self._contents[name]

    def digest(self, name):
        return FileState(len(self.content(name)), hashlib.sha256(self.content(name)).hexdigest())

    def name_of(self, state):
        """The content name a file's state matches, among those this run used, or a description."""
        for name in list(self._contents):
            if self.digest(name) == state:
                return name
        return f"other content ({state.size} bytes)"

    # -- before --

    def prepare(self):
        """Builds the sandbox. Raises OSError when a mount it needs cannot be made."""
        s = self.setup
        for folder in (self.install, self.cwd, self.launch_cwd, self.temp / "Tarvex"):
            folder.mkdir(parents=True, exist_ok=True)
        if s.install_volume.startswith("tmpfs:"):
            self.env.mount("-t", "tmpfs", "-o", f"size={s.install_volume[6:]}", "tmpfs", target=self.install)
        for name, content in s.installed.items():
            (self.cwd / name).write_bytes(self.content(content))
            if s.other_cwd:  # the real installation folder must stay as it is
                (self.install / name).write_bytes(self.content(content))
        if s.staged:
            (self.temp / STAGING).write_bytes(self.content(s.staged))
        if s.downloaded:
            self.download.write_bytes(self.content(s.downloaded))
        (self.temp / OTHER_STAGED_FILE).write_bytes(self.content("readme"))
        if s.installed_mode == "read-only":
            (self.cwd / "tarvex.exe").chmod(0o444)
        if s.install_volume == "read-only":
            self.env.mount("--bind", self.install, target=self.install)
            self.env.mount("-o", "remount,bind,ro", self.install, target=self.install)
            self.env.mounts.pop()  # one mount, remounted: one umount undoes it
        self.start_blocker()

    def wine_env(self, **extra):
        env = dict(self.env.env, TARVEX_E2E_LOG=win(self.log), **extra)
        name, value = self.token.split("=", 1)
        env[name] = value
        return env

    def start_blocker(self):
        """A running tarvex.exe, or a process holding the staged file, until release_blocker()."""
        self.release.unlink(missing_ok=True)
        if self.setup.installed_mode == "running":
            self.blocker = self.env.wine(self.cwd / "tarvex.exe", "stay", win(self.release), cwd=self.cwd,
                                         env=self.wine_env())
            ready = lambda: len(self.read_starts()) > 0
        elif self.setup.hold_staged:
            ready_file = self.root / "held"
            self.blocker = self.env.wine(self.env.helpers / "hold_open.exe", win(self.temp / STAGING),
                                         win(ready_file), win(self.release), env=self.wine_env())
            ready = ready_file.exists
        elif self.setup.rewrite_copy:
            ready_file = self.root / "rewriting"
            self.blocker = self.env.wine(self.env.helpers / "rewrite_copy.exe", win(self.install / "tarvex.exe.new"),
                                         win(ready_file), win(self.release), win(self.root / "rewrites.txt"),
                                         env=self.wine_env())
            ready = ready_file.exists
        else:
            return
        deadline = time.monotonic() + 30
        while not ready():
            if time.monotonic() > deadline or self.blocker.poll() is not None:
                raise RuntimeError("the blocking process did not start")
            time.sleep(0.05)

    def release_blocker(self):
        if self.blocker:
            end(self.blocker, self.release.touch)
            self.blocker = None

    # -- the run --

    def processes(self):
        """This sandbox's Windows programs still running (Wine's own services are left alone)."""
        return [pid for pid in processes_with(f"WINEPREFIX={self.env.prefix}", self.token)
                if not program_of(pid).startswith("c:\\windows\\")]

    def updaters(self):
        """This sandbox's running updaters (the program under test, whatever its file name)."""
        name = "\\" + self.updater_name.lower()
        return [pid for pid in self.processes() if program_of(pid).endswith(name)]

    def kill_updaters(self):
        """Kills this sandbox's running updaters as a power cut or the task manager would; returns how many."""
        pids = self.updaters()
        kill(pids)
        return len(pids)

    def execute(self, screenshot=None, on_box=None, during=None, timeout=RUN_LIMIT):
        """Runs the updater once and collects what happened: the launcher starts it as Tarvex would
        (`updaters` times at once), or, for a round trip, starts the installed program, which
        starts it. `during(run)` is called once the launcher is up, on this thread; `on_box(run, box)`
        replaces dismissing a box with Return."""
        s = self.setup
        if self.runs == 0:
            self.prepare()
        self.runs += 1
        tag = "" if self.runs == 1 else f"-{self.runs}"
        report = self.root / f"report{tag}.txt"
        out, err = self.root / f"stdout{tag}.txt", self.root / f"stderr{tag}.txt"
        extra = {"WINEDEBUG": RELAY_CHANNELS} if s.relay else {}
        times = ("--times", s.updaters) if s.updaters > 1 else ()
        if s.downloaded:
            program, args = self.install / "tarvex.exe", ("--update", self.env.windows_path(self.download))
        else:
            program, args = self.env.updater, s.args
        self.starts_before = len(self.read_starts())
        self.launcher_timed_out = False
        self.left_running = []
        watcher = BoxWatcher(self.env, screenshot, on_box and (lambda box: on_box(self, box)))
        watcher.start()
        try:
            # Files rather than pipes: a Wine service started on the way may keep a pipe open for good.
            with out.open("wb") as stdout, err.open("wb") as stderr:
                launcher = self.env.wine(self.env.helpers / "launcher.exe", *times, win(report), self.temp_win,
                                         win(self.launch_cwd), win(program), *args,
                                         env=self.wine_env(**extra), stdout=stdout, stderr=stderr)
                try:
                    if during:
                        during(self)
                    launcher.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    self.launcher_timed_out = True
                finally:
                    if launcher.poll() is None:
                        launcher.kill()
                        launcher.wait(timeout=QUICK)
            if self.launcher_timed_out:
                self.left_running += [command_line(pid) for pid in self.processes()]
                kill(self.processes())
            else:
                # The updater does not wait for tarvex.exe (the stand-in logs its start and exits), nor
                # the main program for the updater, which may still have its boxes to show: let what
                # was started finish; anything of this run's still going after that should not be.
                # One look can miss a program the updater started as it exits (the new process is
                # between fork and exec): the run is over when two looks, 0.2 s apart, find nothing.
                deadline = time.monotonic() + (timeout if s.downloaded else 10)
                while time.monotonic() < deadline:
                    if not self._others():
                        time.sleep(0.2)
                        if not self._others():
                            break
                    time.sleep(0.05)
        finally:
            watcher.done.set()
            watcher.join(timeout=QUICK + 15)
        stray = self._others()
        self.left_running += [command_line(pid) for pid in stray]
        kill(stray)
        self.stdout, self.stderr = out.read_bytes(), err.read_bytes()
        self.boxes = watcher.boxes
        self.watcher_errors = watcher.errors
        fields = dict(line.split() for line in report.read_text().splitlines()) if report.exists() else {}
        self.exit_codes = [int(fields[k]) for k in ["exit"] + [f"exit_{i}" for i in range(2, 1 + s.updaters)]
                           if k in fields]
        self.start_ms = int(fields.get("start_ms", 0))
        self.starts = self.read_starts()[self.starts_before:]
        self.files = self.snapshot(self.cwd)
        self.install_files = self.snapshot(self.install)
        self.staging_files = self.snapshot(self.temp / "Tarvex")
        self.temp_files = self.snapshot(self.temp)
        return self

    def harness_problems(self):
        """What went wrong with the run itself, whatever the scenario: a hung updater, programs left
        running, the box watcher's own errors."""
        problems = []
        if self.launcher_timed_out:
            problems.append("the updater did not finish in time and was killed")
        if self.left_running:
            problems.append(f"left running after the run (ended now): {self.left_running}")
        return problems + self.watcher_errors

    def _others(self):
        """This run's programs still running, other than its blocker."""
        blocker = self.blocker.pid if self.blocker else None
        return [pid for pid in self.processes() if pid != blocker]

    def read_starts(self):
        if not self.log.exists():
            return []
        rows = [line.split("\t") for line in self.log.read_text(errors="replace").splitlines()]
        return [dict(version="v" + r[0], ms=int(r[1]), cwd=r[2], mark=r[3], command_line=r[4]) for r in rows]

    @staticmethod
    def snapshot(folder):
        """Every file in the folder: name -> FileState."""
        if not folder.is_dir():
            return {}
        files = {}
        for path in sorted(folder.iterdir()):
            if path.is_file():
                digest = hashlib.sha256()
                with path.open("rb") as f:
                    while chunk := f.read(MIB):
                        digest.update(chunk)
                files[path.name] = FileState(path.stat().st_size, digest.hexdigest())
            else:
                files[path.name + "/"] = None
        return files

    def finish(self):
        """Ends what is left of the sandbox's programs and undoes its mounts."""
        self.release_blocker()
        kill(self.processes())
        for mount in [m for m in self.env.mounts if Path(m).is_relative_to(self.root)]:
            self.env.unmount(mount)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--guard":
    _guard(sys.argv[2])
