#!/usr/bin/env python3
"""Times a 64 MiB download of a release under Wine through the client library against the same
download in a plain WinHTTP loop, and counts what resuming costs; prints the Markdown block
docs/benchmark.md shows for downloads.

Usage: download_bench.py BUILD_DIR [ROUNDS]    (the win32 build folder; at least 9 rounds)

The server is the download tests' own (tests/e2e/release_server.py) on 127.0.0.1, serving the v2
stand-in padded to 64 MiB (still a whole program). bench_download.exe (bench/download.cpp) times, in
its own process, one of:
  library: download_update of the release, as the main program calls it: the GET, the part file
           and its record, the flush, one SHA-256 pass over the file, the updater's rules (an
           unsigned installation: the image check), the rename onto the staging path;
  plain:   a plain WinHTTP loop, GET and write to a file, 64 KiB at a time, nothing else.
Each round runs both, in a new random order, after one unrecorded warm-up round. Then resuming: the
library's download cut by the server at 25 %, 50 % and 75 %, each part fetched by a new process,
and the bytes the server sent beyond the file's size counted (what was sent twice).
"""
import hashlib
import random
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from bench import run_from_command_line, spread  # noqa: E402
from release_server import ReleaseServer, Resource, feed  # noqa: E402
from wine_sandbox import Environment, win  # noqa: E402

MIB = 1 << 20
SIZE = 64 * MIB
RUN_TIMEOUT = 300
PROGRAM = "/tarvex-2.0.0.0.exe"
CUTS = (0.25, 0.5, 0.75)


class DownloadBench:
    def __init__(self, env, server):
        self.env, self.server = env, server
        self.root = env.work / "download"
        self.temp = self.root / "temp"
        (self.temp / "Tarvex").mkdir(parents=True, exist_ok=True)
        base = (env.helpers / "tarvex_v2.exe").read_bytes()
        self.content = base + random.Random("download").randbytes(SIZE - len(base))
        self.feed = self.root / "feed.txt"
        self.feed.write_bytes(feed("2.0.0.0", server.url(PROGRAM), self.content))
        self.plain_file = self.temp / "plain.bin"
        self.report = self.root / "report.txt"

    def start(self, *args):
        """Runs bench_download.exe once with `args` (its report last) and returns its report's fields."""
        self.report.unlink(missing_ok=True)
        launched = self.root / "launcher.txt"
        program = self.env.build / "bench" / "bench_download.exe"
        done = self.env.wine(self.env.helpers / "launcher.exe", win(launched), win(self.temp) + "\\", win(self.root),
                             win(program), *args, win(self.report), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        done.wait(timeout=RUN_TIMEOUT)
        if not self.report.exists():
            raise RuntimeError(f"bench_download {args[0]} reported nothing "
                               f"({launched.read_text().strip() if launched.exists() else 'no launcher report'})")
        fields = self.report.read_text().split()
        return dict(zip(fields[::2], fields[1::2]))

    def library(self):
        staged = self.temp / "Tarvex" / "tarvex.exe"
        staged.unlink(missing_ok=True)
        fields = self.start("library", win(self.feed))
        if fields.get("outcome") != "0" or hashlib.sha256(staged.read_bytes()).digest() != self.digest:
            raise RuntimeError(f"the library's download did not stage the file: {fields}")
        self.transfer = float(fields["transfer_ms"])
        return float(fields["ms"])

    def plain(self):
        fields = self.start("plain", self.server.url(PROGRAM), win(self.plain_file))
        if hashlib.sha256(self.plain_file.read_bytes()).digest() != self.digest:
            raise RuntimeError("the plain loop's file is not the served one")
        self.plain_file.unlink()
        return float(fields["ms"])

    @property
    def digest(self):
        return hashlib.sha256(self.content).digest()

    def resumed(self):
        """Bytes sent beyond the file's size when the download is cut at CUTS and resumed by new processes."""
        (self.temp / "Tarvex" / "tarvex.exe").unlink(missing_ok=True)
        resource = self.server.files[PROGRAM]
        resource.cuts = [int(SIZE * f) for f in CUTS]
        self.server.reset()
        starts = []
        for _ in range(len(CUTS) + 1):
            starts.append(self.start("library", win(self.feed)))
        if starts[-1].get("outcome") != "0":
            raise RuntimeError(f"the resumed download did not stage the file: {starts}")
        return self.server.sent(PROGRAM) - SIZE, [int(s["resumed"]) for s in starts]


def main(build, rounds):
    server = ReleaseServer()
    times = {"library": [], "plain": [], "transfer": []}
    try:
        with Environment(build, work="bench-download", prefix="bench-wineprefix") as env:
            bench = DownloadBench(env, server)
            server.files = {PROGRAM: Resource(bench.content)}
            order = random.Random()
            for round_ in range(rounds + 1):
                runs = ["library", "plain"]
                order.shuffle(runs)
                for name in runs:
                    took = getattr(bench, name)()
                    if round_:
                        times[name].append(took)
                        if name == "library":
                            times["transfer"].append(bench.transfer)
                print(f"download round {round_} of {rounds} done" + (" (warm-up)" if not round_ else ""),
                      file=sys.stderr)
            again, resumed_at = bench.resumed()
    finally:
        server.close()
    library, plain = statistics.median(times["library"]), statistics.median(times["plain"])
    print("<!-- printed by bench/download_bench.py: replace the whole block when refreshing -->")
    print(f"{rounds} rounds, both in a new random order each; each cell is min / median / max in ms.")
    print()
    transfer = statistics.median(times["transfer"])
    fastest = min(times["plain"])
    print("| Download of 64 MiB from 127.0.0.1, http://, no proxy | library | plain WinHTTP loop "
          "| ratio of medians | ratio of minimums |")
    print("|---|---|---|---|---|")
    print(f"| whole call: download_update, checks and rename included | {spread(times['library'])} | "
          f"{spread(times['plain'])} | {library / plain:.3f} | {min(times['library']) / fastest:.3f} |")
    print(f"| transfer only: until the progress callback saw the last byte | {spread(times['transfer'])} | "
          f"{spread(times['plain'])} | {transfer / plain:.3f} | {min(times['transfer']) / fastest:.3f} |")
    print()
    print("| Resume | cut at | each new process resumed at (bytes) | bytes sent again |")
    print("|---|---|---|---|")
    print(f"| 64 MiB, {len(CUTS) + 1} processes | {', '.join(f'{int(f * 100)} %' for f in CUTS)} | "
          f"{', '.join(map(str, resumed_at))} | {again} |")
    print("<!-- end of bench/download_bench.py output -->")
    return 0


if __name__ == "__main__":
    run_from_command_line(main, __doc__)
