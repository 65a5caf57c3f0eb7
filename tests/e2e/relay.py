"""The updater's own platform calls, read from a WINEDEBUG=+relay,+loaddll,+wintrust trace, and the
checks on their order; and the same for the main program's start of the updater in a round trip.

Only calls made by a program's own code count: those whose return address lies in its image,
on the thread that loaded it. Calls Wine's DLLs make on its behalf (CopyFile's own CreateFile,
say) are left out, so "the next call" below means the next thing the updater itself did. The
structure WinVerifyTrust gets is not shown by +relay; the file it checks is, by +wintrust.
"""
import dataclasses
import re
import struct

# Values are shown with 8 hex digits, or up to 16 in a 64-bit process (a 64-bit main program).
CALL = re.compile(r"^([0-9a-f]{4}):Call ([\w.]+)\.(\w+)\((.*)\) ret=([0-9a-f]{8,16})$")
RET = re.compile(r"^([0-9a-f]{4}):Ret  ([\w.]+)\.(\w+)\(\) retval=([0-9a-f]{8,16}) ret=([0-9a-f]{8,16})$")
LOADED = re.compile(r'^([0-9a-f]{4}):trace:loaddll:\w+ Loaded L"((?:[^"\\]|\\.)*)" at ([0-9A-Fa-f]{8,16})')
TRUST = re.compile(r'^([0-9a-f]{4}):trace:wintrust:dump_\w+ (pcwszFilePath|hFile|dwStateAction): (.*)$')
ARG = re.compile(r'([0-9a-f]{8,16})(?: (L?)"((?:[^"\\]|\\.)*)")?(?:,|$)')
FAILED_HANDLE = 0xFFFFFFFF
# Calls that touch or look at files: none may come before the one-second wait.
FILE_CALL = re.compile(r"^(CreateFile|DeleteFile|MoveFile|CopyFile|ReplaceFile|GetFileAttributes|SetFileAttributes|"
                       r"CreateHardLink|FindFirstFile|OpenFile|GetTempPath|GetFileSize|ReadFile|WriteFile|"
                       r"SetFileInformationByHandle|FlushFileBuffers|CreateDirectory|RemoveDirectory)")
BOX_TEXT = "Updating failed\n\nAccess to TARVEX.EXE denied"
BOX_TITLE = "Tarvex Update"
MUTEX = "Local\\TarvexUpdater"
# WinVerifyTrust's answers, by the names the scenarios use. "ok" includes a revocation status that
# could not be looked up, which the updater does not take for a refusal.
TRUST_RESULTS = {0: "ok", 0x800B010E: "ok", 0x80096010: "bad digest", 0x800B0100: "no signature"}
VERIFY, CLOSE = 1, 2  # WINTRUST_DATA.dwStateAction


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r", "t": "\t"}.get(m[1], m[1]), text)


@dataclasses.dataclass
class Call:
    line: int  # line number in the trace: the order across processes
    name: str  # without the DLL
    args: list  # numbers
    strings: list  # the string shown beside each argument, or None
    retval: int = None
    ret_line: int = None
    trust: dict = None  # for WinVerifyTrust, what +wintrust showed: {"path": ..., "file": ..., "action": ...}

    def arg_is(self, index, text):
        return index < len(self.strings) and self.strings[index] is not None and self.strings[index].lower() == text

    def __str__(self):
        shown = [f'"{s}"' if s is not None else f"{a:08x}" for a, s in zip(self.args, self.strings)]
        result = "" if self.retval is None else f" = {self.retval:08x}"
        return f"{self.name}({', '.join(shown)}){result}".replace("\n", "\\n")


@dataclasses.dataclass
class Process:
    thread: str
    path: str  # the program's path as loaded, lower case
    calls: list
    loaded: list  # (DLL path in lower case, trace line) for each DLL its main thread loaded
    base: int = 0
    open_calls: list = dataclasses.field(default_factory=list)


def image_size(image):
    """OptionalHeader.SizeOfImage of a PE image's bytes."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    return struct.unpack_from("<I", image, pe + 24 + 56)[0]


def processes_in(trace, name, image):
    """Each start of the program named `name` (a file name) in the trace, in order, with its own calls;
    `image` is the program's bytes."""
    size = image_size(image)
    found, current = [], {}  # current: thread -> the process whose main thread it is now
    for number, line in enumerate(trace.splitlines()):
        match = LOADED.match(line)
        if match:
            thread, path = match[1], unescape(match[2]).lower()
            if path.endswith("\\" + name.lower()):
                current[thread] = Process(thread, path, [], [], int(match[3], 16))
                found.append(current[thread])
            elif thread in current:
                current[thread].loaded.append((path, number))
            continue
        match = CALL.match(line)
        process = match and current.get(match[1])
        if process and 0 <= int(match[5], 16) - process.base < size:
            args = list(ARG.finditer(match[4]))
            call = Call(number, match[3], [int(a[1], 16) for a in args],
                        [unescape(a[3]) if a[3] is not None else None for a in args])
            if call.name == "WinVerifyTrust":
                call.trust = {}
            process.calls.append(call)
            process.open_calls.append(call)
            continue
        match = RET.match(line)
        process = match and current.get(match[1])
        if process and 0 <= int(match[5], 16) - process.base < size:
            pending = process.open_calls
            for index in range(len(pending) - 1, -1, -1):
                if pending[index].name == match[3]:
                    pending[index].retval, pending[index].ret_line = int(match[4], 16), number
                    del pending[index]
                    break
            continue
        match = TRUST.match(line)
        process = match and current.get(match[1])
        if process:
            # Shown inside the WinVerifyTrust the program's own code called, on its thread.
            checking = [c for c in process.open_calls if c.name == "WinVerifyTrust"]
            key, value = {"pcwszFilePath": "path", "hFile": "file"}.get(match[2], "action"), match[3]
            if checking and key not in checking[-1].trust:
                checking[-1].trust[key] = (
                    unescape(value[2:-1]) if value.startswith('L"') else int(value, 16) if key == "file"
                    else int(value) if value.isdigit() else value)
    return found


def updaters_in(trace, name, image):
    return processes_in(trace, name, image)


def check_updater(u, boxes, order, installed_before, verify=""):
    """Problems with one updater's calls; `order` names what its file work must look like, `verify`
    the signature checks (see check_signature)."""
    problems = []
    calls = u.calls
    names = [c.name for c in calls]

    def index_of(predicate, start=0):
        return next((i for i in range(start, len(calls)) if predicate(calls[i])), None)

    def all_of(predicate):
        return [i for i, c in enumerate(calls) if predicate(c)]

    sleeps = all_of(lambda c: c.name == "Sleep" and c.args == [1000])
    if len(sleeps) != 1:
        return [f"wanted one Sleep(1000), found {len(sleeps)} (calls: {', '.join(names)})"]
    sleep = sleeps[0]
    restrict = all_of(lambda c: c.name == "SetDefaultDllDirectories" and c.args == [0x800])
    if len(restrict) != 1 or restrict[0] > sleep:
        problems.append("SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) was not called once before the wait")
    first_file = index_of(lambda c: FILE_CALL.match(c.name))
    if first_file is not None and first_file < sleep:
        problems.append(f"{calls[first_file]} came before Sleep(1000)")

    # Two updaters never work on the folder at once.
    mutexes = all_of(lambda c: c.name == "CreateMutexA" and c.arg_is(2, MUTEX.lower()))
    if len(mutexes) != 1:
        problems.append(f"wanted one CreateMutexA(..., \"{MUTEX}\"), found {len(mutexes)}")
    else:
        mutex = calls[mutexes[0]]
        if not (sleep < mutexes[0] and (first_file is None or mutexes[0] < first_file)):
            problems.append("the mutex was not created between the wait and the first file call")
        wait = index_of(lambda c: c.name == "WaitForSingleObject" and c.args[:1] == [mutex.retval])
        if wait != mutexes[0] + 1 or calls[wait].args[1] != 0xFFFFFFFF:
            problems.append("the mutex was not waited for (INFINITE) right after it was created")
        if first_file is not None and (wait is None or wait > first_file):
            problems.append("a file was touched before the mutex was held")
        release = index_of(lambda c: c.name == "ReleaseMutex" and c.args[:1] == [mutex.retval])
        u.held = (calls[wait].ret_line if wait is not None else None, calls[release].line if release is not None else None)
        launch = index_of(lambda c: c.name == "CreateProcessA")
        if release is None or (launch is not None and release > launch):
            problems.append("the mutex was not released before tarvex.exe was started")

    # The error box: user32.dll loaded only when a box is due, and the box's exact arguments.
    box_calls = all_of(lambda c: c.name == "MessageBoxA")
    if len(box_calls) != boxes:
        problems.append(f"wanted {boxes} MessageBoxA calls, found {len(box_calls)}")
    for i in box_calls:
        c = calls[i]
        if not (c.args[0] == 0 and c.strings[1] == BOX_TEXT and c.strings[2] == BOX_TITLE and c.args[3] == 0x10):
            problems.append(f"MessageBoxA arguments: {c}")
    # Wine's wintrust.dll imports user32.dll: loaded with it, user32 comes in without a box.
    trust_loads = [(c.line, c.ret_line or c.line) for c in calls
                   if c.name == "LoadLibraryExA" and (c.arg_is(0, "wintrust.dll") or c.arg_is(0, "crypt32.dll"))]
    user32_loaded = any(path.endswith("\\user32.dll") and not any(a < line < b for a, b in trust_loads)
                        for path, line in u.loaded)
    loads = all_of(lambda c: c.name == "LoadLibraryExA" and c.arg_is(0, "user32.dll"))
    if boxes:
        if not loads or not calls[loads[0]].args[1:] == [0, 0x800] or loads[0] > box_calls[0]:
            problems.append("user32.dll was not loaded with LoadLibraryExA(\"user32.dll\", NULL, "
                            "LOAD_LIBRARY_SEARCH_SYSTEM32) before the first box")
    else:
        if loads or user32_loaded:
            problems.append("user32.dll was loaded in a run without a box")

    # tarvex.exe started once, as the last thing done.
    launches = all_of(lambda c: c.name == "CreateProcessA")
    if len(launches) != 1:
        problems.append(f"wanted one CreateProcessA, found {len(launches)}")
    else:
        c = calls[launches[0]]
        if not (c.strings[0] == "tarvex.exe" and c.args[1:8] == [0] * 7):
            problems.append(f"CreateProcessA arguments: {c}")
        after = [x.name for x in calls[launches[0] + 1:] if x.name not in ("CloseHandle", "ExitProcess")]
        if after:
            problems.append(f"calls after CreateProcessA: {after}")

    problems += check_order(calls, order, installed_before)
    if order:
        problems += check_signature(calls, u.loaded, verify, required=order != "refused")
    return problems


def check_signature(calls, loaded, verify, required):
    """`verify` names what WinVerifyTrust must answer for tarvex.exe.new, the copy made in the
    installation folder ("ok", "bad digest", "no signature"): the one file a signed installation's
    run verifies, once. The installed program is read, never verified, and the staged file, which
    any program of the user could change after the check, is never checked. "" says the
    installation is unsigned, so wintrust.dll and crypt32.dll are never loaded. `required` says
    whether the verification must be made; a refusal may come before it (a program older than
    the installed one, say), but where it is made it answers `verify`. "installed ANSWER, VERIFY" says
    the installed program's signature reads in doubt, so it is verified first, answering ANSWER; with
    no ", VERIFY" the installation then takes nothing and the copy is not verified."""
    problems = []
    installed_answer = None
    if verify.startswith("installed "):
        installed_answer, _, verify = verify[len("installed "):].partition(", ")
    trust_dlls = ("wintrust.dll", "crypt32.dll")
    loads = [i for i, c in enumerate(calls)
             if c.name.startswith("LoadLibrary") and any(c.arg_is(0, name) for name in trust_dlls)]
    in_process = [path for path, _ in loaded if path.rsplit("\\", 1)[-1] in trust_dlls]
    checks = [i for i, c in enumerate(calls) if c.name == "WinVerifyTrust"]
    if not verify and installed_answer is None:
        if loads or in_process or checks:
            problems.append(f"an unsigned installation loaded {in_process or 'nothing'} and called WinVerifyTrust "
                            f"{len(checks)} time(s): it should pay nothing for the signature check")
        return problems
    bad_loads = [calls[i] for i in loads if not (calls[i].name == "LoadLibraryExA" and calls[i].args[1:3] == [0, 0x800]
                                                 and calls[i].retval)]
    if bad_loads:
        problems.append(f"{bad_loads[0]}: wanted LoadLibraryExA(NAME, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32)")
    elsewhere = [path for path in in_process if not path.startswith("c:\\windows\\system32\\")]
    if elsewhere:
        problems.append(f"loaded from outside the system folder: {elsewhere}")
    verifications = [calls[i] for i in checks if calls[i].trust.get("action") == VERIFY]
    closes = [calls[i] for i in checks if calls[i].trust.get("action") == CLOSE]
    paths = [c.trust.get("path") for c in verifications]
    staged = [p for p in paths if p and "\\tarvex\\tarvex.exe" in p.lower()]
    if staged:
        problems.append(f"WinVerifyTrust checked the staged file {staged[0]}, which any program of the user could "
                        f"change after the check")
    if len(closes) != len(verifications):
        problems.append(f"{len(verifications)} verification(s) but {len(closes)} close(s) of their state")
    if installed_answer is not None:
        if not paths or (paths[0] or "").lower() != "tarvex.exe":
            return problems + [f"WinVerifyTrust verified {paths}: wanted the installed program first, its "
                               f"signature being in doubt"]
        answer = TRUST_RESULTS.get(verifications[0].retval, f"{verifications[0].retval}")
        if answer != installed_answer:
            problems.append(f"WinVerifyTrust answered {answer!r} for tarvex.exe, wanted {installed_answer!r}")
        verifications, paths = verifications[1:], paths[1:]
        if not verify:
            if paths:
                problems.append(f"WinVerifyTrust verified {paths} for an installation that takes nothing")
            return problems
    if [p and p.lower() for p in paths] not in ([["tarvex.exe.new"]] if required else [[], ["tarvex.exe.new"]]):
        problems.append(f"WinVerifyTrust verified {paths}, wanted {'' if required else 'at most '}one verification, "
                        f"of tarvex.exe.new (the installed program is read, not verified)")
        return problems
    if not verifications:
        return problems
    check = verifications[0]
    answer = TRUST_RESULTS.get(check.retval, f"{check.retval:08x}" if check.retval is not None else "no answer")
    if answer != verify:
        problems.append(f"WinVerifyTrust answered {answer!r} for tarvex.exe.new, wanted {verify!r}")
    first_load = min([i for i in loads if calls[i].arg_is(0, "wintrust.dll")], default=None)
    copy_check = calls.index(check)
    if first_load is None or first_load > copy_check:
        problems.append("wintrust.dll was not loaded with LoadLibraryExA before WinVerifyTrust")
    # The copy is checked once it is whole and flushed, through the handle it was made by and is
    # still held by (so nobody can have changed it), and before anything is deleted for it.
    made = [i for i, c in enumerate(calls[:copy_check]) if _is(c, r"CreateFile[AW]", "tarvex.exe.new")
            and c.retval != FAILED_HANDLE and c.args[1] & GENERIC_WRITE]
    if not made:
        problems.append("tarvex.exe.new was verified before it was made")
        return problems
    handle = calls[made[-1]].retval
    flushed = any(c.name == "FlushFileBuffers" and c.args[:1] == [handle] and c.retval
                  for c in calls[made[-1]:copy_check])
    closed = any(c.name == "CloseHandle" and c.args[:1] == [handle] for c in calls[made[-1]:copy_check])
    if not flushed or closed:
        problems.append("tarvex.exe.new was not verified flushed and still held by the handle it was made by")
        return problems
    if check.trust.get("file") != handle:
        problems.append(f"WinVerifyTrust was given hFile {check.trust.get('file')}, not the copy's handle {handle:08x}: "
                        f"what is checked would not be what is installed")
    # However the swap is done: a delete through a handle, by name, or a rename onto tarvex.exe.
    replaced = [c for c in calls[made[-1]:copy_check]
                if (c.name == "SetFileInformationByHandle"
                    and c.args[1:2] in ([FILE_DISPOSITION_INFO], [FILE_RENAME_INFO], [FILE_RENAME_INFO_EX]))
                or _is(c, r"DeleteFile[AW]", "tarvex.exe") or _is(c, r"MoveFile(Ex)?[AW]", None, "tarvex.exe")]
    if replaced:
        problems.append(f"{replaced[0]} came before tarvex.exe.new was verified")
    return problems


def _is(call, name_pattern, *paths):
    return re.fullmatch(name_pattern, call.name) and all(call.arg_is(i, p) for i, p in enumerate(paths) if p)


GENERIC_READ = 0x80000000
GENERIC_WRITE = 0x40000000
DELETE = 0x10000
FILE_SHARE_READ = 0x1
FILE_RENAME_INFO = 3
FILE_RENAME_INFO_EX = 22
FILE_DISPOSITION_INFO = 4


def check_order(calls, order, installed_before):
    """The file work: "swap", "not-replaceable" (the installed program cannot be replaced now: two
    boxes, nothing written), "copy-broke" (the copy into tarvex.exe.new failed: nothing else touched),
    "refused" (the copy was made, failed the signature check and was removed: nothing else touched),
    "no-copy" (nothing copied, deleted or moved), "restore-then-swap" (tarvex.exe.bak put back first),
    or "" for no check."""
    problems = []
    if not order:
        return problems

    def find(predicate, start=0):
        return next((i for i in range(start, len(calls)) if predicate(calls[i])), None)

    def find_all(predicate):
        return [i for i, c in enumerate(calls) if predicate(c)]

    creates_new = find_all(lambda c: _is(c, r"CreateFile[AW]", "tarvex.exe.new"))
    # A delete of tarvex.exe through a handle: its disposition set on a handle last opened on it;
    # a rename of tarvex.exe.new through a handle: its new name set on a handle opened on it.
    def opened_on(index, name="tarvex.exe"):
        handle = calls[index].args[0]
        opens = [c for c in calls[:index] if c.name.startswith("CreateFile") and c.retval == handle]
        return opens and opens[-1].arg_is(0, name)

    delete_opens = [i for i in find_all(lambda c: c.name == "SetFileInformationByHandle"
                                        and c.args[1:2] == [FILE_DISPOSITION_INFO]) if opened_on(i)]
    handle_renames = [i for i in find_all(lambda c: c.name == "SetFileInformationByHandle"
                                          and c.args[1:2] in ([FILE_RENAME_INFO], [FILE_RENAME_INFO_EX]))
                      if opened_on(i, "tarvex.exe.new")]
    plain_deletes = find_all(lambda c: _is(c, r"DeleteFile[AW]", "tarvex.exe"))
    moves_in = find_all(lambda c: _is(c, r"MoveFile(Ex)?[AW]", "tarvex.exe.new", "tarvex.exe"))
    moves_any = sorted(find_all(lambda c: re.fullmatch(r"MoveFile(Ex)?[AW]", c.name)) + handle_renames)
    restores = find_all(lambda c: _is(c, r"MoveFile(Ex)?[AW]", "tarvex.exe.bak", "tarvex.exe"))
    if plain_deletes:
        problems.append(f"tarvex.exe deleted by name, which another program's handle can leave pending: "
                        f"{calls[plain_deletes[0]]}")

    if order == "refused":
        # Copied in, checked, found wanting: the copy goes before the box, nothing else changes.
        if not creates_new or calls[creates_new[0]].retval == FAILED_HANDLE:
            return problems + ["tarvex.exe.new was not created"]
        checked = find_all(lambda c: c.name == "WinVerifyTrust")
        removed = find(lambda c: _is(c, r"DeleteFile[AW]", "tarvex.exe.new"), checked[-1] if checked else 0)
        boxes = find_all(lambda c: c.name == "MessageBoxA")
        if removed is None or not calls[removed].retval:
            problems.append("the refused tarvex.exe.new was not deleted after the check")
        elif boxes and boxes[0] < removed:
            problems.append("the box came before the refused copy was removed")
        for label, found in (("deleted tarvex.exe", delete_opens), ("moved a file", moves_any)):
            if found:
                problems.append(f"{label} for a refused program: {calls[found[0]]}")
        return problems

    if order in ("no-copy", "not-replaceable"):
        for label, found in (("created tarvex.exe.new", creates_new), ("deleted tarvex.exe", delete_opens),
                             ("moved a file", moves_any)):
            if found:
                problems.append(f"{label} where nothing may change: {calls[found[0]]}")
        if order == "not-replaceable":
            boxes = find_all(lambda c: c.name == "MessageBoxA")
            between = [] if len(boxes) != 2 else [c for c in calls[boxes[0] + 1:boxes[1]] if FILE_CALL.match(c.name)]
            if len(boxes) != 2 or between:
                problems.append("the two boxes of a program that cannot be replaced did not come one after the other")
        return problems

    if order == "copy-broke":
        if not creates_new or calls[creates_new[0]].retval == FAILED_HANDLE:
            return problems + ["tarvex.exe.new was not created"]
        handle = calls[creates_new[0]].retval
        writes = find_all(lambda c: c.name == "WriteFile" and c.args[:1] == [handle])
        if not writes or calls[writes[-1]].retval != 0:
            problems.append("the copy into tarvex.exe.new did not end with a failed WriteFile")
        removed = find(lambda c: _is(c, r"DeleteFile[AW]", "tarvex.exe.new"), writes[-1] if writes else 0)
        if removed is None:
            problems.append("the broken tarvex.exe.new was not deleted")
        boxes = find_all(lambda c: c.name == "MessageBoxA")
        if removed is not None and boxes and boxes[0] < removed:
            problems.append("the box came before the broken copy was removed")
        if delete_opens or moves_any:
            problems.append("a file was deleted or moved after the copy broke off")
        return problems

    if order not in ("swap", "restore-then-swap"):
        raise ValueError(f"unknown order {order!r}")
    # The swap: a whole, flushed tarvex.exe.new and a backup, then one rename puts it over the old
    # program. Nothing deletes tarvex.exe on its own: a delete can be left merely pending while another
    # program holds the file, and the program vanish later. The copy is held from its creation through
    # its flush, its check and its rename, which is made through that handle (whether it may replace
    # a program, ReplaceIfExists, lies in a structure the trace does not show: the unit tests hold it).
    if delete_opens:
        problems.append(f"tarvex.exe was deleted before the rename: {calls[delete_opens[0]]}")
    if moves_in:
        problems.append(f"tarvex.exe.new was renamed by name, not through the handle it was made and checked by: "
                        f"{calls[moves_in[0]]}")
    # Where the backup was put back first, there is a program to replace by the time of the swap.
    installed_before = installed_before or order == "restore-then-swap"
    # Over an old program, FileRenameInfoEx with POSIX semantics first, and where Windows (or Wine) has
    # it not, the plain FileRenameInfo; into a free name, the plain one alone.
    classes = [calls[i].args[1] for i in handle_renames]
    wanted = ([[FILE_RENAME_INFO_EX], [FILE_RENAME_INFO_EX, FILE_RENAME_INFO]] if installed_before
              else [[FILE_RENAME_INFO]])
    if classes not in wanted or any(calls[i].retval for i in handle_renames[:-1]):
        return problems + [f"wanted one rename of tarvex.exe.new onto tarvex.exe through its handle "
                           f"(SetFileInformationByHandle: {' then '.join(map(str, wanted))}), found "
                           f"{[str(calls[i]) for i in handle_renames] or 'none'}"]
    rename = handle_renames[-1]
    moved = calls[rename]
    handle = moved.args[0]
    made = [i for i in creates_new if i < rename and calls[i].retval == handle]
    if not made:
        return problems + ["the handle tarvex.exe.new was renamed through is not the one it was created with"]
    creation = calls[made[-1]]
    if creation.args[1] != GENERIC_READ | GENERIC_WRITE | DELETE or creation.args[2] != FILE_SHARE_READ:
        problems.append(f"tarvex.exe.new was not created for reading, writing and deleting, shared for reading "
                        f"only: {creation}")
    writes = find_all(lambda c: c.name == "WriteFile" and c.args[:1] == [handle] and c.line > creation.line)
    flush = find(lambda c: c.name == "FlushFileBuffers" and c.args[:1] == [handle], made[-1])
    close = find(lambda c: c.name == "CloseHandle" and c.args[:1] == [handle], made[-1])
    if not writes:
        problems.append("nothing was written to tarvex.exe.new")
    elif flush is None or flush < writes[-1] or flush > rename:
        problems.append("tarvex.exe.new was not flushed after its last write and before its rename")
    if close is not None and close < rename:
        problems.append("tarvex.exe.new was let go of before its rename: another program could have changed it")
    if installed_before:
        links = [i for i in find_all(lambda c: _is(c, r"CreateHardLink[AW]", "tarvex.exe.bak", "tarvex.exe"))
                 if calls[i].retval]
        copies = [i for i in find_all(lambda c: _is(c, r"CreateFile[AW]", "tarvex.exe.bak"))
                  if calls[i].retval != FAILED_HANDLE]
        flushed_copies = []
        for i in copies:
            flushed = find(lambda c: c.name == "FlushFileBuffers" and c.args[:1] == [calls[i].retval], i)
            if flushed is not None and flushed < rename:
                flushed_copies.append(i)
        backup = min([i for i in links + flushed_copies if i < rename], default=None)
        if backup is None:
            problems.append("no backup tarvex.exe.bak (hard link, or flushed copy) was made before the rename")
        else:
            dropped = find(lambda c: _is(c, r"DeleteFile[AW]", "tarvex.exe.bak"), backup)
            if dropped is not None and dropped < rename:
                problems.append("the backup was deleted before the rename")
    if not moved.retval:
        problems.append(f"the rename failed: {moved}")
    else:
        # The rename reaches the disk (a flush of the renamed program, through the same handle)
        # before the staged file is let go.
        flushed = find(lambda c: c.name == "FlushFileBuffers" and c.args[:1] == [handle], rename)
        staged_removed = find(lambda c: c.name == "SetFileInformationByHandle" and c.args[1:2] == [FILE_DISPOSITION_INFO],
                              rename)
        if flushed is None or not calls[flushed].retval:
            problems.append("the renamed tarvex.exe was not flushed")
        elif staged_removed is None or staged_removed < flushed:
            problems.append("the staged file was not removed after the rename was flushed")
    if order == "restore-then-swap":
        if not restores or restores[0] > made[-1]:
            problems.append("tarvex.exe.bak was not put back before the new copy was made")
    elif restores:
        problems.append(f"a backup was put back in a swap that worked: {calls[restores[0]]}")
    return problems


def check_trace(trace, name, image, boxes, order, installed_before, updaters=1, verify=""):
    """All the relay checks of one run of the updater, `name` with the bytes `image`. With two
    updaters, one swaps and the other, which waited for the mutex, finds nothing staged; their time
    holding the mutex never overlaps."""
    found = updaters_in(trace, name, image)
    if len(found) != updaters:
        return [f"wanted {updaters} updater(s) in the trace, found {len(found)}"]
    if updaters == 1:
        return check_updater(found[0], boxes, order, installed_before, verify)
    problems = []
    swapped = [u for u in found if any(c.name == "SetFileInformationByHandle" and c.retval
                                       and c.args[1:2] in ([FILE_RENAME_INFO], [FILE_RENAME_INFO_EX]) for c in u.calls)]
    if len(swapped) != 1:
        return [f"wanted exactly one updater to swap, {len(swapped)} did"]
    for u in found:
        role = order if u is swapped[0] else "no-copy"
        problems += [f"updater {u.thread} ({role}): {p}"
                     for p in check_updater(u, 0, role, installed_before, verify if u is swapped[0] else "")]
    held = [getattr(u, "held", (None, None)) for u in found]
    if any(None in h for h in held):
        problems.append("could not tell when each updater held the mutex (did each wait for it and release it?)")
    else:
        held.sort()
        if any(later[0] < earlier[1] for earlier, later in zip(held, held[1:])):
            problems.append(f"two updaters held the mutex at once (trace lines {held})")
    return problems


CREATE_NO_WINDOW = 0x08000000
CREATE_NEW_CONSOLE = 0x10
DETACHED_PROCESS = 0x8


def check_main_program(trace, path, image, install, staging):
    """The main program's half of a round trip, in the first run of the program at `path` (its Windows
    path; `image` its bytes): the staged file renamed into place, flushed, before the updater is
    started from the installation folder `install`, with that folder as its current directory,
    no console window, no inherited handles and the same environment (its TEMP included)."""
    starts = [p for p in processes_in(trace, path.rsplit("\\", 1)[-1], image) if p.path == path.lower()]
    if not starts:
        return [f"{path} is not in the trace"]
    calls = starts[0].calls
    launches = [i for i, c in enumerate(calls) if c.name.startswith("CreateProcess")]
    if len(launches) != 1:
        return [f"wanted one CreateProcessW, found {[str(calls[i]) for i in launches]}"]
    c = calls[launches[0]]
    updater = install + "\\updater.exe"
    problems = []
    if c.name != "CreateProcessW" or not c.retval:
        problems.append(f"the updater was not started: {c}")
    if not (c.arg_is(0, updater.lower()) and c.arg_is(1, f'"{updater}"'.lower())):
        problems.append(f"started {c.strings[0]!r} with command line {c.strings[1]!r}, wanted {updater!r} (quoted)")
    if len(c.args) < 8:
        return problems + [f"CreateProcessW arguments: {c}"]
    # A BOOL and a DWORD: in a 64-bit process's trace the register's upper half shows whatever it held.
    inherit, flags = c.args[4] & 0xFFFFFFFF, c.args[5] & 0xFFFFFFFF
    if inherit != 0:
        problems.append("the updater inherits handles (bInheritHandles is TRUE)")
    if not flags & CREATE_NO_WINDOW or flags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS):
        problems.append(f"creation flags {flags:08x}: wanted CREATE_NO_WINDOW, no new or detached console")
    if c.args[6] != 0:
        problems.append("the updater was given an environment of its own, not the program's (TEMP with it)")
    if not c.arg_is(7, install.lower()):
        problems.append(f"the updater's current directory: {c.strings[7]!r}, wanted {install!r}")
    staged = [i for i, x in enumerate(calls[:launches[0]]) if x.name == "MoveFileExW" and x.arg_is(1, staging.lower())
              and x.retval]
    flushed = [i for i, x in enumerate(calls[:staged[-1]]) if x.name == "FlushFileBuffers" and x.retval] if staged else []
    if not staged or not flushed:
        problems.append(f"the staged file was not flushed and renamed onto {staging} before the updater started")
    return problems
