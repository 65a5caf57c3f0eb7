"""The updater's own platform calls, read from a WINEDEBUG=+relay,+loaddll trace, and the checks
on their order.

Only calls made by updater.exe's own code count: those whose return address lies in its image,
on the thread that loaded it. Calls Wine's DLLs make on its behalf (CopyFile's own CreateFile,
say) are left out, so "the next call" below means the next thing the updater itself did.
"""
import dataclasses
import re
import struct

CALL = re.compile(r"^([0-9a-f]{4}):Call ([\w.]+)\.(\w+)\((.*)\) ret=([0-9a-f]{8})$")
RET = re.compile(r"^([0-9a-f]{4}):Ret  ([\w.]+)\.(\w+)\(\) retval=([0-9a-f]{8}) ret=([0-9a-f]{8})$")
LOADED = re.compile(r'^([0-9a-f]{4}):trace:loaddll:\w+ Loaded L"((?:[^"\\]|\\.)*)" at ([0-9A-Fa-f]{8})')
ARG = re.compile(r'([0-9a-f]{8})(?: (L?)"((?:[^"\\]|\\.)*)")?(?:,|$)')
FAILED_HANDLE = 0xFFFFFFFF
# Calls that touch or look at files: none may come before the one-second wait.
FILE_CALL = re.compile(r"^(CreateFile|DeleteFile|MoveFile|CopyFile|ReplaceFile|GetFileAttributes|SetFileAttributes|"
                       r"CreateHardLink|FindFirstFile|OpenFile|GetTempPath|GetFileSize|ReadFile|WriteFile|"
                       r"SetFileInformationByHandle|FlushFileBuffers|CreateDirectory|RemoveDirectory)")
BOX_TEXT = "Updating failed\n\nAccess to TARVEX.EXE denied"
BOX_TITLE = "Tarvex Update"
MUTEX = "Local\\TarvexUpdater"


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

    def arg_is(self, index, text):
        return index < len(self.strings) and self.strings[index] is not None and self.strings[index].lower() == text

    def __str__(self):
        shown = [f'"{s}"' if s is not None else f"{a:08x}" for a, s in zip(self.args, self.strings)]
        result = "" if self.retval is None else f" = {self.retval:08x}"
        return f"{self.name}({', '.join(shown)}){result}".replace("\n", "\\n")


@dataclasses.dataclass
class Updater:
    thread: str
    calls: list
    loaded: list  # DLL paths its main thread loaded, lower case


def image_size(updater_exe):
    data = updater_exe.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 24 + 56)[0]  # OptionalHeader.SizeOfImage


def updaters_in(trace, updater_exe):
    """Each updater process in the trace, with its own calls in order."""
    size = image_size(updater_exe)
    base, loaded = {}, {}
    calls, open_calls = {}, {}
    for number, line in enumerate(trace.splitlines()):
        match = LOADED.match(line)
        if match:
            thread, path = match[1], unescape(match[2]).lower()
            if path.endswith("\\" + updater_exe.name.lower()):
                base[thread], loaded[thread], calls[thread], open_calls[thread] = int(match[3], 16), [], [], []
            elif thread in loaded:
                loaded[thread].append(path)
            continue
        match = CALL.match(line)
        if match and match[1] in base and 0 <= int(match[5], 16) - base[match[1]] < size:
            args = list(ARG.finditer(match[4]))
            call = Call(number, match[3], [int(a[1], 16) for a in args],
                        [unescape(a[3]) if a[3] is not None else None for a in args])
            calls[match[1]].append(call)
            open_calls[match[1]].append(call)
            continue
        match = RET.match(line)
        if match and match[1] in base and 0 <= int(match[5], 16) - base[match[1]] < size:
            pending = open_calls[match[1]]
            for index in range(len(pending) - 1, -1, -1):
                if pending[index].name == match[3]:
                    pending[index].retval, pending[index].ret_line = int(match[4], 16), number
                    del pending[index]
                    break
    return [Updater(thread, calls[thread], loaded[thread]) for thread in base]


def check_updater(u, boxes, order, installed_before):
    """Problems with one updater's calls; `order` names what its file work must look like."""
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
    user32_loaded = any(path.endswith("\\user32.dll") for path in u.loaded)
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
    return problems


def _is(call, name_pattern, *paths):
    return re.fullmatch(name_pattern, call.name) and all(call.arg_is(i, p) for i, p in enumerate(paths) if p)


DELETE = 0x10000
GENERIC_WRITE = 0x40000000
FILE_DISPOSITION_INFO = 4


def check_order(calls, order, installed_before):
    """The file work: "swap", "not-replaceable" (the installed program cannot be replaced now: two
    boxes, nothing written), "copy-broke" (the copy into tarvex.exe.new failed: nothing else touched),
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
    # The delete: tarvex.exe opened for DELETE with no sharing at all, its disposition set, then closed.
    delete_opens = find_all(lambda c: _is(c, r"CreateFile[AW]", "tarvex.exe") and c.args[1:3] == [DELETE, 0])
    plain_deletes = find_all(lambda c: _is(c, r"DeleteFile[AW]", "tarvex.exe"))
    moves_in = find_all(lambda c: _is(c, r"MoveFile(Ex)?[AW]", "tarvex.exe.new", "tarvex.exe"))
    moves_any = find_all(lambda c: re.fullmatch(r"MoveFile(Ex)?[AW]", c.name))
    restores = find_all(lambda c: _is(c, r"MoveFile(Ex)?[AW]", "tarvex.exe.bak", "tarvex.exe"))
    if plain_deletes:
        problems.append(f"tarvex.exe deleted by name, which another program's handle can leave pending: "
                        f"{calls[plain_deletes[0]]}")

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
    # The swap: a whole, flushed tarvex.exe.new and a backup before the delete, the rename right after it.
    if len(delete_opens) != 1:
        return problems + [f"wanted one CreateFileA(\"tarvex.exe\", DELETE, no sharing), found {len(delete_opens)}"]
    opened = delete_opens[0]
    delete = opened  # where the name goes: the close of a handle marked for deletion
    if calls[opened].retval != FAILED_HANDLE:
        handle = calls[opened].retval
        marked = find(lambda c: c.name == "SetFileInformationByHandle" and c.args[:2] == [handle, FILE_DISPOSITION_INFO],
                      opened)
        closed = find(lambda c: c.name == "CloseHandle" and c.args[:1] == [handle], opened)
        if marked is None or not calls[marked].retval or closed is None or closed < marked:
            problems.append("tarvex.exe was not marked for deletion through its handle and then closed")
        else:
            delete = closed
    elif installed_before:
        problems.append("tarvex.exe could not be opened for its delete")
    made = [i for i in creates_new if i < delete and calls[i].retval != FAILED_HANDLE]
    if not made:
        return problems + ["tarvex.exe.new was not created before the delete"]
    handle = calls[made[-1]].retval
    writes = find_all(lambda c: c.name == "WriteFile" and c.args[:1] == [handle] and c.line > calls[made[-1]].line)
    flush = find(lambda c: c.name == "FlushFileBuffers" and c.args[:1] == [handle], made[-1])
    close = find(lambda c: c.name == "CloseHandle" and c.args[:1] == [handle], made[-1])
    if not writes:
        problems.append("nothing was written to tarvex.exe.new")
    elif flush is None or flush < writes[-1] or close is None or close < flush or close > delete:
        problems.append("tarvex.exe.new was not flushed after its last write and closed before the delete")
    if installed_before:
        links = [i for i in find_all(lambda c: _is(c, r"CreateHardLink[AW]", "tarvex.exe.bak", "tarvex.exe"))
                 if calls[i].retval]
        copies = [i for i in find_all(lambda c: _is(c, r"CreateFile[AW]", "tarvex.exe.bak"))
                  if calls[i].retval != FAILED_HANDLE]
        flushed_copies = []
        for i in copies:
            flushed = find(lambda c: c.name == "FlushFileBuffers" and c.args[:1] == [calls[i].retval], i)
            if flushed is not None and flushed < delete:
                flushed_copies.append(i)
        backup = min([i for i in links + flushed_copies if i < delete], default=None)
        if backup is None:
            problems.append("no backup tarvex.exe.bak (hard link, or flushed copy) was made before the delete")
        else:
            dropped = find(lambda c: _is(c, r"DeleteFile[AW]", "tarvex.exe.bak"), backup)
            move = moves_in[0] if moves_in else None
            if dropped is not None and (move is None or dropped < move):
                problems.append("the backup was deleted before the move")
    # Right after the delete (its error code aside) comes the rename.
    after_delete = [i for i in range(delete + 1, len(calls)) if calls[i].name != "GetLastError"]
    if not after_delete or not _is(calls[after_delete[0]], "MoveFileA", "tarvex.exe.new", "tarvex.exe"):
        problems.append("MoveFileA(\"tarvex.exe.new\", \"tarvex.exe\") did not come right after the delete")
    elif not calls[after_delete[0]].retval:
        problems.append("MoveFileA(\"tarvex.exe.new\", \"tarvex.exe\") failed")
    else:
        # The rename reaches the disk (a flush of the renamed program) before the staged file is let go.
        rename = after_delete[0]
        reopened = find(lambda c: _is(c, r"CreateFile[AW]", "tarvex.exe") and c.args[1] == GENERIC_WRITE, rename)
        flushed = None if reopened is None else find(
            lambda c: c.name == "FlushFileBuffers" and c.args[:1] == [calls[reopened].retval], reopened)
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


def check_trace(trace, updater_exe, boxes, order, installed_before, updaters=1):
    """All the relay checks of one run. With two updaters, one swaps and the other, which waited for
    the mutex, finds nothing staged; their time holding the mutex never overlaps."""
    found = updaters_in(trace, updater_exe)
    if len(found) != updaters:
        return [f"wanted {updaters} updater(s) in the trace, found {len(found)}"]
    if updaters == 1:
        return check_updater(found[0], boxes, order, installed_before)
    problems = []
    swapped = [u for u in found if any(_is(c, "MoveFileA", "tarvex.exe.new", "tarvex.exe") for c in u.calls)]
    if len(swapped) != 1:
        return [f"wanted exactly one updater to swap, {len(swapped)} did"]
    for u in found:
        role = order if u is swapped[0] else "no-copy"
        problems += [f"updater {u.thread} ({role}): {p}" for p in check_updater(u, 0, role, installed_before)]
    held = [getattr(u, "held", (None, None)) for u in found]
    if any(None in h for h in held):
        problems.append("could not tell when each updater held the mutex (did each wait for it and release it?)")
    else:
        held.sort()
        if any(later[0] < earlier[1] for earlier, later in zip(held, held[1:])):
            problems.append(f"two updaters held the mutex at once (trace lines {held})")
    return problems
