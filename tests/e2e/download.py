#!/usr/bin/env python3
"""Finding and fetching a release under Wine, through the client library as the main program uses it:
a stand-in tarvex.exe version 1 built with the library (fetch_tarvex.cpp) asks check_for_update and
download_update of a publisher's server the test runs on 127.0.0.1 (release_server.py), and the test
checks what they answer, what the server sent, and what lies at the staging path afterwards.

Usage: download.py BUILD_DIR [--only WORD...]
  BUILD_DIR  a win32 or win64 build folder with e2e-helpers/ (the prefix is 64-bit for win64)
Exits 1 when a scenario fails, 77 (skipped) when Wine cannot be set up and this is neither root nor CI.
"""
import argparse
import dataclasses
import hashlib
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from wine_sandbox import (QUICK, RUN_LIMIT, SKIPPED, STAND_INS, Environment, ensure_wine, must_run_here,  # noqa: E402
                          win)
import release_server  # noqa: E402
import signing  # noqa: E402
from release_server import ReleaseServer, Resource, feed  # noqa: E402

# The enums of client/tarvex_update.h, by number.
OFFERS = ("UpToDate", "NotOfferedYet", "Available", "Failed")
FAILURES = ("None", "Url", "Network", "HttpStatus", "Feed", "OwnVersion")
FEED_FAULTS = ("None", "TooLarge", "NotText", "Missing", "Malformed", "Repeated", "NotHttps")
FEED_KEYS = ("None", "Version", "Url", "Size", "Sha256", "Rollout", "RequiredBelow")
FETCHES = ("Staged", "Cancelled", "Url", "Network", "HttpStatus", "WrongSize", "WrongDigest", "WrongVersion", "NotWhole",
           "OtherSigner", "Older", "Unreadable", "File", "Stage")
PROGRAM = "/tarvex-2.0.0.0.exe"
FEED = "/stable.txt"
V2 = "2.0.0.0"
# The stand-in that fetches, by content name, besides the updater's stand-ins (signed: "fetch@A").
FETCHER = "fetch"
# Windows' proxy settings of the user, as Internet Options writes them (and WinHTTP reads them): the
# binary DefaultConnectionSettings value and the older ProxyEnable/ProxyServer pair.
INTERNET_SETTINGS = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
DIRECT, NAMED_PROXY, CONFIGURATION_SCRIPT = 0x1, 0x2, 0x4
PAC = "/proxy.pac"
# A host name nothing resolves: only a proxy can serve it.
UNRESOLVABLE = "tarvex-updates.invalid"


@dataclasses.dataclass
class Step:
    """One start of the fetching stand-in and what it must answer: `check` (offer, failure name or
    failure/detail) and `download` (a Fetch name, "|" between answers either of which will do, or ""
    for no download)."""
    check: str = "Available"
    download: str = "Staged"
    flags: tuple = ("--http",)
    before: object = None  # called with (server, resource, staging folder) before this start: a fault, a change
    # The bytes it must have kept from before: a number, a callable of the file's size, or KEPT for
    # all the previous start received before it stopped.
    resumed_at: object = None
    says: str = ""  # words the message of its last answer must hold


@dataclasses.dataclass
class Scenario:
    name: str
    steps: list
    served: str = "v2"  # the content served at PROGRAM
    installed: str = FETCHER
    feed_keys: dict = dataclasses.field(default_factory=dict)  # overrides of the feed's keys
    resource: dict = dataclasses.field(default_factory=dict)  # the program's Resource fields
    staged: str = "served"  # afterwards at the staging path: "served", or "" for nothing
    sent: object = "once"  # program bytes the server sent in all: "once" (its size), a number, or None
    # The user's proxy setting: "named" (a proxy server) or "script" (an automatic configuration
    # script that names it), both for a host name only the proxy can serve.
    proxy: str = ""
    # "trusted": over HTTPS, with a certificate from the test's own authority, trusted in the prefix;
    # "untrusted": from another authority, trusted nowhere.
    tls: str = ""


KEPT = "kept"


def half(size):
    return size // 2


def cut_points(*fractions):
    return lambda server, resource, staging: resource.cuts.extend(int(len(resource.content) * f) for f in fractions)


def touch(server, resource, staging):
    resource.touch()


def change_content(server, resource, staging):
    resource.content = resource.content[:-1] + bytes([resource.content[-1] ^ 0xFF])


def ignore_range(server, resource, staging):
    resource.ignore_range = True


def bad_range(server, resource, staging):
    resource.bad_range = True


def good_range(server, resource, staging):
    resource.bad_range = False


def linked_part(server, resource, staging):
    """The part's and the record's names hard links to another file of the user's: the download must
    not write through them."""
    staging.mkdir(parents=True, exist_ok=True)
    victim = staging.parent / "victim.txt"
    victim.write_bytes(VICTIM)
    for name in ("tarvex.prt", "tarvex.rec"):
        os.link(victim, staging / name)


VICTIM = b"a file of the user's that no download may change\n"


def damaged_record(server, resource, staging):
    """A part and a record for this very release whose validator is not NUL-terminated and would add a
    request line: the record must be refused, the download start from zero."""
    staging.mkdir(parents=True, exist_ok=True)
    (staging / "tarvex.prt").write_bytes(resource.content[:1000])
    validator = ('"x"\r\nX-Injected: 1' + "A" * 200)[:201]
    record = b"TVPART1\n" + len(resource.content).to_bytes(8, "little") + hashlib.sha256(resource.content).digest()
    record += (200).to_bytes(4, "little") + validator.encode("utf-16-le")
    record += b"\xff" * (8 + 8 + 32 + 4 + 2 * 201 + 2 - len(record))  # to the record's size, padding included
    (staging / "tarvex.rec").write_bytes(record)


def cut_then(second, fraction=0.5):
    """A first start cut at `fraction` of the file (the download fails and keeps its part), then `second`."""
    return [Step(download="Network", before=cut_points(fraction)), second]


SCENARIOS = [
    Scenario("a newer release downloaded, checked and staged", [Step()]),
    Scenario("the same version: up to date", [Step(check="UpToDate", download="")], feed_keys={"version": "1.0.0.0"},
             staged="", sent=0),
    Scenario("outside a 0 % rollout: not offered yet", [Step(check="NotOfferedYet", download="")],
             feed_keys={"rollout": "0"}, staged="", sent=0),
    Scenario("required below a version: offered whatever the rollout", [Step()],
             feed_keys={"rollout": "0", "required_below": "1.5.0.0"}),
    Scenario("the feed missing: HTTP 404", [Step(check="Failed/HttpStatus/404", download="")], staged="", sent=0,
             resource={"status": 200}),
    Scenario("the feed without a digest: unusable, which key said", [Step(check="Failed/Feed/Missing/Sha256",
                                                                           download="", says='"sha256"')],
             feed_keys={"sha256": None}, staged="", sent=0),
    Scenario("a feed past 16 KiB: unusable", [Step(check="Failed/Feed/TooLarge/None", download="",
                                                    says="larger than 16 KiB")],
             feed_keys={"notes": "x" * (16 * 1024)}, staged="", sent=0),
    Scenario("no server listening: a network failure with Windows' error",
             [Step(check="Failed/Network", download="", says="Windows error 12029: A connection with the server could not be established.")], staged="", sent=0),
    Scenario("http:// refused unless the call allows it", [Step(check="Failed/Url", download="", flags=())],
             staged="", sent=0),
    Scenario("the program missing: HTTP 404", [Step(download="HttpStatus/404")], resource={"status": 404},
             staged="", sent=0),
    Scenario("the program moved: a redirect followed", [Step()], resource={"redirect": "/moved.exe"}),
    Scenario("a file of another size than the feed's: refused, nothing kept", [Step(download="WrongSize")],
             feed_keys={"size": "SIZE+1"}, staged="", sent=None),
    Scenario("a feed's size larger than the free space: refused before a byte is fetched",
             [Step(download="File", says="error 112")], feed_keys={"size": str(1 << 60)}, staged="", sent=0),
    Scenario("a file with another digest than the feed's: refused, nothing kept", [Step(download="WrongDigest")],
             feed_keys={"sha256": "0" * 64}, staged="", sent=None),
    Scenario("a feed naming another version than the file's: refused, nothing kept",
             [Step(download="WrongVersion", says="version is not the one")], feed_keys={"version": "3.0.0.0"},
             staged="", sent=None),
    Scenario("a half-written program: the updater would refuse it, not staged",
             [Step(download="NotWhole", says="not a whole Windows program")],
             served="v2/2", staged=""),
    Scenario("the same release asked for again once staged: checked again, nothing fetched",
             [Step(), Step(resumed_at=lambda size: size)]),
    # Resuming: each start is a new process, as after the program was closed or the laptop slept.
    Scenario("cut at three points, resumed by new processes: each byte sent once",
             [Step(download="Network", before=cut_points(0.1, 0.4, 0.75)), Step(download="Network"),
              Step(download="Network"), Step(resumed_at=lambda size: int(size * 0.75))]),
    Scenario("cut, resumed on Last-Modified alone (no ETag)",
             cut_then(Step(resumed_at=half)), resource={"validator": "last-modified"}),
    Scenario("cut, then a server that ignores Range: the whole file again",
             cut_then(Step(before=ignore_range, resumed_at=0)), sent="once+half"),
    Scenario("cut, then the file published again (new validator): from zero",
             cut_then(Step(before=touch, resumed_at=0)), sent="once+half"),
    Scenario("cut, then the file changed on the server: from zero, and its digest refused",
             cut_then(Step(download="WrongDigest", before=change_content)), staged="", sent="once+half"),
    Scenario("cut, and a Last-Modified of the very second it was sent (a weak validator): not resumed",
             cut_then(Step(resumed_at=0)), resource={"validator": "last-modified-now"}, sent="once+half"),
    Scenario("cut, then a 206 that is not the range asked: the part dropped, the next start from zero",
             cut_then(Step(download="HttpStatus/206", before=bad_range)) + [Step(before=good_range, resumed_at=0)],
             sent=None),
    Scenario("the part's and the record's names linked to another file: made anew, the file untouched",
             [Step(before=linked_part, resumed_at=0)]),
    Scenario("a damaged record beside a part (an overlong validator, a request line in it): from zero",
             [Step(before=damaged_record, resumed_at=0)]),
    Scenario("cut, and no validator from the server: not resumed",
             cut_then(Step(resumed_at=0)), resource={"validator": "none"}, sent="once+half"),
    Scenario("a slow server, cancelled from the progress callback, then resumed",
             [Step(download="Cancelled", flags=("--http", "--cancel-at", "16384")),
              Step(resumed_at=KEPT)],
             resource={"delay": 0.01}, sent=None),
    # The updater's rules against this installation, signed with key A.
    Scenario("signed installation: a release signed with its key staged", [Step()], installed=FETCHER + "@A",
             served="v2@A"),
    Scenario("signed installation: another signer refused, not staged",
             [Step(download="OtherSigner", says="not signed by a key this installation accepts")],
             installed=FETCHER + "@A", served="v2@B", staged=""),
    Scenario("signed installation: a release without a version refused as older",
             [Step(download="Older", says="older than this installation")],
             installed=FETCHER + "@A", served="v2u@A", staged=""),
    # The network as the user has it configured.
    Scenario("through the proxy of the user's Internet settings", [Step()], proxy="named"),
    Scenario("through the automatic configuration script of the user's Internet settings", [Step()],
             proxy="script"),
    # HTTPS, as releases are published: https:// is all the call allows by default.
    Scenario("over HTTPS, the server's authority trusted", [Step(flags=())], tls="trusted"),
    Scenario("over HTTPS, an authority nobody trusts: refused", [Step(check="Failed/Network", download="", flags=())],
             tls="untrusted", staged="", sent=0),
    # Windows answers with the 302 itself, Wine with ERROR_WINHTTP_REDIRECT_FAILED: either way nothing is fetched.
    Scenario("over HTTPS, a redirect to http:// not followed", [Step(download="HttpStatus/302|Network", flags=())],
             tls="trusted", resource={"redirect": "http"}, staged="", sent=0),
]

AUTHORITY_CONFIG = """[req]
distinguished_name = name
prompt = no
[name]
CN = unused
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def tls_server_context(folder, name):
    """A throwaway authority `name` and a certificate for localhost from it, made with openssl in
    `folder`: (the server's ssl.SSLContext, the authority's certificate as DER). Raises
    subprocess.CalledProcessError or OSError when openssl cannot make them."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    (folder / "openssl.cnf").write_text(AUTHORITY_CONFIG)
    openssl("req", "-config", "openssl.cnf", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}-ca.key",
            "-out", f"{name}-ca.crt", "-days", "2", "-extensions", "authority", "-subj", f"/CN=Tarvex test {name}")
    openssl("req", "-config", "openssl.cnf", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{name}-ca.crt", "-CAkey", f"{name}-ca.key",
            "-set_serial", str(int.from_bytes(__import__("os").urandom(8), "big") >> 1), "-days", "2",
            "-extfile", "openssl.cnf", "-extensions", "server", "-out", f"{name}.crt")
    openssl("x509", "-in", f"{name}-ca.crt", "-outform", "DER", "-out", f"{name}-ca.der")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(folder / f"{name}.crt", folder / f"{name}.key")
    return context, folder / f"{name}-ca.der"


def trust_root(env, how, der):
    """Adds the authority to (or removes it from) the prefix's Root store; returns the error text or ""."""
    done = subprocess.run(["setpriv", "--pdeathsig", "KILL", "--", "wine", str(env.helpers / "trust_root.exe"), how,
                           win(der)], env=env.env, timeout=120, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    return "" if done.returncode == 0 else f"trust_root {how} exited {done.returncode}: {done.stderr.strip()}"


def closed_port():
    """A loopback port nothing listens on: one just bound and released."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def content_of(env, name, signed):
    """The bytes of a content name: a signed one, the fetcher, or a stand-in (optionally halved)."""
    if name in signed:
        return signed[name]
    if name == FETCHER:
        return (env.helpers / "tarvex_v1_fetch.exe").read_bytes()
    data = (env.helpers / STAND_INS[name.removesuffix("/2")]).read_bytes()
    return data[:len(data) // 2] if name.endswith("/2") else data


def proxy_settings(proxy_port=None, script=""):
    """A .reg file's text setting the user's proxy server (or none), or the URL of an automatic
    configuration script: the way Internet Options stores them."""
    server, flags = b"", DIRECT
    if proxy_port:
        server, flags = f"127.0.0.1:{proxy_port}".encode(), DIRECT | NAMED_PROXY
    if script:
        flags |= CONFIGURATION_SCRIPT

    def counted(text):
        return len(text).to_bytes(4, "little") + text
    blob = (0x46).to_bytes(4, "little") + (1).to_bytes(4, "little") + flags.to_bytes(4, "little")
    blob += counted(server) + counted(b"") + counted(script.encode()) + bytes(32)
    hexed = ",".join(f"{b:02x}" for b in blob)
    text = f"REGEDIT4\n\n[{INTERNET_SETTINGS}]\n\"ProxyEnable\"=dword:{1 if proxy_port else 0:08x}\n"
    text += f"\"ProxyServer\"=\"{server.decode()}\"\n\n[{INTERNET_SETTINGS}\\Connections]\n"
    text += f"\"DefaultConnectionSettings\"=hex:{hexed}\n"
    return text


def set_proxy(env, root, proxy_port=None, script=""):
    settings = root / "proxy.reg"
    settings.write_text(proxy_settings(proxy_port, script))
    subprocess.run(["setpriv", "--pdeathsig", "KILL", "--", "wine", "regedit", "/S", win(settings)], env=env.env,
                   timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   stdin=subprocess.DEVNULL)


def parse_report(text):
    answers = {}
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        answers[kind] = rest
    return answers


def describe_check(fields):
    offer, failure, error, fault, key = (int(x) for x in fields.split()[:5])
    if OFFERS[offer] != "Failed":
        return OFFERS[offer]
    name = FAILURES[failure]
    if name == "Feed":
        return f"Failed/Feed/{FEED_FAULTS[fault]}/{FEED_KEYS[key]}"
    if name == "HttpStatus":
        return f"Failed/HttpStatus/{error}"
    return f"Failed/{name}"


def describe_download(fields):
    outcome, _, error = (int(x) for x in fields.split()[:3])
    name = FETCHES[outcome]
    return f"{name}/{error}" if name == "HttpStatus" else name


def run_step(env, scenario, step, number, root, server, feed_url):
    """Starts the stand-in once; returns (answers, problems)."""
    install, temp = root / "install", root / "temp"
    report, launched = root / f"report-{number}.txt", root / f"launcher-{number}.txt"
    with (root / f"stdout-{number}.txt").open("wb") as out, (root / f"stderr-{number}.txt").open("wb") as err:
        launcher = env.wine(env.helpers / "launcher.exe", win(launched), win(temp) + "\\", win(install),
                            win(install / "tarvex.exe"), feed_url, win(report), *step.flags, env=env.env,
                            stdout=out, stderr=err)
        try:
            launcher.wait(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            launcher.kill()
            launcher.wait(timeout=QUICK)
            return {}, [f"start {number}: did not finish within {RUN_LIMIT} s"]
    if not report.exists():
        status = launched.read_text() if launched.exists() else "no launcher report"
        return {}, [f"start {number}: no report ({status.strip()})"]
    return parse_report(report.read_text(encoding="utf-8")), []


def execute(env, scenario, signed, servers):
    root = env.work / "".join(c if c.isalnum() else "-" for c in scenario.name)[:80]
    shutil.rmtree(root, ignore_errors=True)
    (root / "install").mkdir(parents=True)
    (root / "temp").mkdir()
    (root / "install" / "tarvex.exe").write_bytes(content_of(env, scenario.installed, signed))
    served = content_of(env, scenario.served, signed)
    server = servers[scenario.tls or "http"]
    for each in servers.values():
        each.reset()
    host = UNRESOLVABLE if scenario.proxy else ("localhost" if scenario.tls else "127.0.0.1")
    scheme = "https" if scenario.tls else "http"
    program_url = f"{scheme}://{host}:{server.port}{PROGRAM}"
    resource = Resource(served, **{k: v for k, v in scenario.resource.items() if k != "redirect"})
    server.files = {PROGRAM: resource}
    if scenario.resource.get("redirect"):
        # The feed names the old place; the server sends the client on to the program (over plain
        # HTTP for "http").
        target = servers["http"] if scenario.resource["redirect"] == "http" else server
        target.files["/moved.exe"] = resource
        base = f"http://127.0.0.1:{target.port}" if target is not server else f"{scheme}://{host}:{server.port}"
        server.files[PROGRAM] = Resource(b"", redirect=f"{base}/moved.exe")
    keys = dict(scenario.feed_keys)
    if keys.get("size") == "SIZE+1":
        keys["size"] = str(len(served) + 1)
    feed_text = feed(keys.pop("version", V2), program_url, served, **keys)
    if scenario.name.startswith("the feed missing"):
        server.files[FEED] = Resource(b"", status=404)
    else:
        server.files[FEED] = Resource(feed_text)
    feed_url = f"{scheme}://{host}:{server.port}{FEED}"
    if scenario.name.startswith("no server listening"):
        feed_url = f"http://127.0.0.1:{closed_port()}{FEED}"
    problems = []
    received_before = 0
    if scenario.proxy == "named":
        set_proxy(env, root, servers["proxy"].port)
    elif scenario.proxy == "script":
        # Fetched by WinHTTP itself, directly, from the plain server.
        server.files[PAC] = Resource(b'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d"; }\n'
                                     % servers["proxy"].port)
        set_proxy(env, root, script=f"http://127.0.0.1:{server.port}{PAC}")
    if scenario.proxy:
        servers["proxy"].files = server.files
        servers["proxy"].reset()
    try:
        for number, step in enumerate(scenario.steps, 1):
            if step.before:
                step.before(server, resource, root / "temp" / "Tarvex")
            answers, trouble = run_step(env, scenario, step, number, root, server, feed_url)
            problems += trouble
            if trouble:
                break
            check = describe_check(answers.get("check", "3 0 0 0 0"))
            if check != step.check:
                problems.append(f"start {number}: check answered {check}, wanted {step.check} "
                                f"({answers.get('message-check', '')})")
            got = describe_download(answers["download"]) if "download" in answers else ""
            if got not in step.download.split("|") and got != step.download:
                problems.append(f"start {number}: download answered {got or 'nothing'}, wanted "
                                f"{step.download or 'nothing'} ({answers.get('message-download', '')})")
            if "download" in answers:
                fields = [int(x) for x in answers["download"].split()]
                resumed, calls, last = fields[3], fields[4], fields[5]
                if step.resumed_at is not None:
                    wanted = step.resumed_at(len(served)) if callable(step.resumed_at) else step.resumed_at
                    wanted = received_before if wanted == KEPT else wanted
                    if resumed != wanted:
                        problems.append(f"start {number}: resumed at {resumed}, wanted {wanted}")
                fetched = step.resumed_at is None or step.resumed_at == KEPT or callable(step.resumed_at) and \
                    step.resumed_at(len(served)) < len(served)
                if step.download == "Staged" and fetched and (calls < 2 or last != len(served)):
                    problems.append(f"start {number}: progress called {calls} times, last with {last} of "
                                    f"{len(served)} bytes")
                received_before = last
                if not answers.get("message-download"):
                    problems.append(f"start {number}: no message for the download")
            said = answers.get("message-download") or answers.get("message-check", "")
            if step.says and step.says not in said:
                problems.append(f"start {number}: the message does not say {step.says!r}: {said!r}")
    finally:
        if scenario.proxy:
            set_proxy(env, root)
    staging = root / "temp" / "Tarvex"
    staged_file = staging / "tarvex.exe"
    if scenario.staged:
        if not staged_file.exists() or staged_file.read_bytes() != served:
            problems.append("the staging path does not hold the served program")
    elif staged_file.exists():
        problems.append("something was staged: " + hashlib.sha256(staged_file.read_bytes()).hexdigest())
    leftovers = sorted(p.name for p in staging.iterdir() if p.name != "tarvex.exe") if staging.exists() else []
    last = scenario.steps[-1]
    if last.download in ("Staged", "WrongSize", "WrongDigest", "NotWhole", "OtherSigner", "Older") and leftovers:
        problems.append(f"left in the staging folder: {leftovers}")
    victim = root / "temp" / "victim.txt"
    if victim.exists() and victim.read_bytes() != VICTIM:
        problems.append("the file linked at the part's name was written through")
    if any("X-Injected" in str(r) for s in servers.values() for r in s.requests):
        problems.append("a request carried a line from the damaged record")
    if scenario.sent is not None:
        wanted = {"once": len(served), "once+half": len(served) + len(served) // 2}.get(scenario.sent, scenario.sent)
        # Through the proxy, the proxy serves the files itself (it stands for the whole way to the server).
        sent = sum(s.sent(PROGRAM) + s.sent("/moved.exe") for s in servers.values())
        if sent != wanted:
            problems.append(f"the server sent {sent} bytes of the program, wanted {wanted}")
    if scenario.proxy and not any(UNRESOLVABLE in p for p in servers["proxy"].proxied):
        problems.append("the proxy saw no request")
    if not problems:
        shutil.rmtree(root, ignore_errors=True)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=Path)
    parser.add_argument("--only", nargs="+")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    build = args.build.resolve()
    arch = "win64" if (build / "CMakeCache.txt").exists() and "x86_64" in (build / "CMakeCache.txt").read_text() \
        else "win32"
    ensure_wine(arch)
    scenarios = [s for s in SCENARIOS if not args.only or any(w in s.name for w in args.only)]
    passed = failed = skipped = 0
    servers = {"http": ReleaseServer(), "proxy": ReleaseServer(proxy=True)}
    authorities = tempfile.TemporaryDirectory(prefix="tarvex-tls-")
    trusted_der, tls_problem = None, ""
    try:
        for name in ("trusted", "untrusted"):
            context, der = tls_server_context(Path(authorities.name), name)
            servers[name] = ReleaseServer(tls=context)
            trusted_der = der if name == "trusted" else trusted_der
    except (OSError, subprocess.SubprocessError) as error:
        tls_problem = f"no throwaway certificate authority could be made with openssl: {error}"
    try:
        with Environment(build, work="download", prefix="download-wineprefix" + ("64" if arch == "win64" else ""),
                         arch=arch) as env:
            set_proxy(env, env.work)
            if trusted_der and not tls_problem:
                tls_problem = trust_root(env, "add", trusted_der)
            if tls_problem:
                verdict = "FAIL" if must_run_here() else "skip"
                for s in [s for s in scenarios if s.tls]:
                    print(f"{verdict}  {s.name}: {tls_problem}")
                    failed, skipped = (failed + 1, skipped) if must_run_here() else (failed, skipped + 1)
                scenarios = [s for s in scenarios if not s.tls]
            names = {s.installed for s in scenarios} | {s.served for s in scenarios}

            def unsigned(name):
                return content_of(env, name, {})
            try:
                signed = signing.signed_contents(names, unsigned)
            except signing.SigningError as error:
                verdict = "FAIL" if must_run_here() else "skip"
                unsignable = [s for s in scenarios if "@" in s.installed + s.served]
                for s in unsignable:
                    print(f"{verdict}  {s.name}: cannot sign the programs it needs: {error}")
                failed += len(unsignable) if must_run_here() else 0
                skipped += 0 if must_run_here() else len(unsignable)
                scenarios = [s for s in scenarios if s not in unsignable]
                signed = {}
            for scenario in scenarios:
                began = time.monotonic()
                try:
                    problems = execute(env, scenario, signed, servers)
                except Exception as error:  # one broken scenario must not hide the others
                    problems = [f"{type(error).__name__}: {error}"]
                took = time.monotonic() - began
                if problems:
                    failed += 1
                    print(f"FAIL  {scenario.name} ({took:.1f} s)")
                    for problem in problems:
                        print(f"        {problem}")
                else:
                    passed += 1
                    print(f"ok    {scenario.name} ({took:.1f} s)")
                sys.stdout.flush()
            if trusted_der and not tls_problem:
                untrusted = trust_root(env, "remove", trusted_der)
                if untrusted:
                    print(f"FAIL  the test authority could not be taken out of the prefix again: {untrusted}")
                    failed += 1
    finally:
        for server in servers.values():
            server.close()
        authorities.cleanup()
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if failed:
        return 1
    return SKIPPED if skipped and not passed else 0


if __name__ == "__main__":
    sys.exit(main())
