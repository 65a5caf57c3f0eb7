// What the library's answers mean, in words: one sentence or two per value,
// and Windows' own text for the error behind it.
#include "message_writer.h"
#include "paths.h"
#include "platform.h"

namespace tarvex_update {

namespace {

// The number of characters in Message::text. The writer always keeps the last one free for the
// terminating NUL.
constexpr std::size_t kCapacity = sizeof(Message::text) / sizeof(wchar_t);

// For a value no switch below knows (a newer header, a damaged value): still a sentence.
void unknown_value(MessageWriter& writer, const wchar_t* what, unsigned value) {
    // For example, a step value of 42 reads "Unknown step value 42.", so a caller still gets a
    // whole sentence.
    writer.text(L"Unknown ").text(what).text(L" value ").number(value).text(L".");
}

// Returns nullptr for a value outside the enumeration, so that message(Result) can write
// unknown_value in its place.
const wchar_t* step_sentence(Step step) {
    switch (step) {
    case Step::None: return L"The call succeeded.";
    case Step::TempPath:
        return L"The new version could not be staged: the temporary folder (TEMP) cannot be used, or its path is "
               L"longer than 242 characters.";
    case Step::Folder:
        return L"The new version could not be staged: the folder Tarvex in the temporary folder is missing and "
               L"could not be created, or a file stands in its place.";
    case Step::Create:
        return L"The new version could not be staged: no temporary file could be created in the temporary "
               L"folder's Tarvex folder.";
    case Step::SourceOpen: return L"The new version could not be staged: the downloaded program could not be opened.";
    case Step::SourceRead: return L"The new version could not be staged: reading the downloaded program failed.";
    case Step::Write: return L"The new version could not be staged: writing it to the temporary folder failed.";
    case Step::Flush: return L"The new version could not be staged: it could not be written through to the disk.";
    case Step::Close: return L"The new version could not be staged: its temporary file could not be closed.";
    case Step::Rename:
        return L"The new version could not be staged: it could not be put in place of the one staged before "
               L"(an updater running now may be installing that one; try again later).";
    case Step::NotStarted:
        return L"Nothing is being staged: begin() was not called, or this staging already ended.";
    case Step::ModulePath:
        return L"The updater was not started: this program's own path could not be read, or is too long for "
               L"updater.exe beside it.";
    case Step::NotInstalledProgram:
        return L"The updater was not started: this program is not named tarvex.exe, and the updater replaces "
               L"only tarvex.exe. Install the program as tarvex.exe.";
    case Step::Start: return L"The updater could not be started from this program's folder.";
    case Step::Discard:
        return L"The staged new version could not be removed: an updater may be installing it, or it is "
               L"read-only.";
    case Step::Record:
        return L"The record of the last update, tarvex.exe.upd beside the program, could not be read or written.";
    case Step::RollBackDue:
        return L"This version cannot be confirmed: it was rejected or failed its first start, and the previous "
               L"version is to be put back. Call reject_update() and exit.";
    case Step::NotOnProbation:
        return L"Nothing was rolled back: this program is not on probation (it was not installed on probation, "
               L"or it was confirmed or rolled back already).";
    }
    // Reached only for a value that no case matches.
    return nullptr;
}

// Why this installation cannot be updated, and what to do: the end of a sentence.
const wchar_t* blocker_reason(Blocker blocker) {
    switch (blocker) {
    // None gives no reason. message(Readiness) handles None before it gets here, and
    // message(PendingUpdate) writes its own ending when the reason is null.
    case Blocker::None: return nullptr;
    case Blocker::ModulePath:
        return L"the program's own path cannot be read, or its folder's path is too long for the updater's "
               L"files. Install it in a folder with a shorter path.";
    case Blocker::NotInstalledProgram:
        return L"the program is not named tarvex.exe, and the updater replaces only tarvex.exe. Install it as "
               L"tarvex.exe.";
    case Blocker::NoUpdater: return L"updater.exe is missing beside the program. Install the program again.";
    case Blocker::FolderNotWritable:
        return L"this user cannot create or delete files in the program's folder. Update as an administrator, "
               L"or with the installer.";
    case Blocker::NoTempFolder:
        return L"the temporary folder (TEMP) is missing, its path is longer than 242 characters, or its Tarvex "
               L"folder is the program's own folder. Set TEMP to a short, existing folder.";
    case Blocker::ProgramNotReplaceable:
        return L"tarvex.exe is read-only, a link to a file elsewhere, or not this user's to replace.";
    }
    return nullptr;
}

const wchar_t* pending_sentence(Pending state) {
    switch (state) {
    case Pending::None: return L"No update is waiting: the last update, if any, went through.";
    case Pending::Retry:
        return L"An update is waiting, and the updater would install it: what stopped it may have passed. Start "
               L"the updater again when the program ends.";
    case Pending::NotWhole:
        return L"The waiting update was refused: the downloaded file is not a whole Windows program. Download it "
               L"again.";
    case Pending::OtherSigner:
        return L"The waiting update was refused: it is not signed with a key this installation accepts. Do not "
               L"install it.";
    case Pending::Older:
        return L"The waiting update was refused: it is older than the installed version, or has no version. "
               L"Download the current release.";
    case Pending::Unreadable:
        return L"Whether the waiting update can be installed cannot be told now: a file could not be read. Ask "
               L"again later.";
    // This sentence ends in ": " on purpose: message(PendingUpdate) completes it with
    // blocker_reason.
    case Pending::Blocked: return L"An update is waiting, but it cannot be installed here: ";
    case Pending::RolledBack:
        return L"The waiting update was refused: it is the version that failed to start here and was rolled "
               L"back. Only a newer release will be installed.";
    }
    return nullptr;
}

// The release that failed its first start, and how: the start of a sentence.
void describe_failure(MessageWriter& writer, const LastUpdate& last) {
    writer.text(L"Tarvex ").version(last.to_version);
    if (last.rejected) {
        writer.text(L" found it could not run here");
    } else {
        writer.text(L" failed to start here (exit status ").hex(last.exit_status).text(L")");
    }
}

// What became of the last update on probation, and what the program should do about it.
bool last_update_sentence(MessageWriter& writer, const LastUpdate& last) {
    // Returns false only when the state matches no case, so that message(LastUpdate) writes
    // unknown_value instead.
    switch (last.state) {
    case LastUpdateState::None:
        writer.text(L"No update was installed on probation since the last update: there is nothing to confirm.");
        return true;
    case LastUpdateState::Updated:
        writer.text(L"Tarvex was updated from version ").version(last.from_version).text(L" to ")
            .version(last.to_version);
        // The same opening sentence ends in one of two ways, depending on whether the new version
        // has confirmed itself yet.
        writer.text(last.confirmed ? L", and the new version confirmed that it works."
                                   : L" and is on probation: call confirm_update() once it has started and works, "
                                     L"or reject_update() if it cannot run.");
        return true;
    case LastUpdateState::RolledBack:
        describe_failure(writer, last);
        writer.text(L" and was rolled back to version ").version(last.from_version)
            .text(L". Tell the user; that version is not installed again, a newer release will be.");
        return true;
    case LastUpdateState::RollBackDue:
        describe_failure(writer, last);
        writer.text(L", and version ").version(last.from_version)
            .text(L" is to be put back: call reject_update() and exit.");
        return true;
    case LastUpdateState::Unknown:
        writer.text(L"What became of the last update cannot be told now: its record, tarvex.exe.upd beside the "
                    L"program, could not be read. Ask again later.");
        return true;
    }
    return false;
}

}  // namespace

// Writes a NUL at once, so the message is an empty valid string even when nothing gets appended.
MessageWriter::MessageWriter(Message& message) : message_(message) { message_.text[0] = 0; }

// The copy stops at the end of `text` or when only one slot is left. Text that does not fit is cut
// off without notice. Once the message is full, further calls append nothing and only rewrite the
// NUL.
MessageWriter& MessageWriter::text(const wchar_t* text) {
    while (*text != 0 && at_ + 1 < kCapacity) message_.text[at_++] = *text++;
    // The NUL is written after every append, so the message is terminated after each call.
    message_.text[at_] = 0;
    return *this;
}

MessageWriter& MessageWriter::number(std::uint64_t value) { return digits(value, 10); }

MessageWriter& MessageWriter::hex(std::uint32_t value) { return digits(value, 16); }

MessageWriter& MessageWriter::version(std::uint64_t packed) {
    return number(packed >> 48).text(L".").number(packed >> 32 & 0xFFFF).text(L".").number(packed >> 16 & 0xFFFF)
        .text(L".").number(packed & 0xFFFF);
}

// Builds the digits from least significant to most significant, then writes them out in reverse.
MessageWriter& MessageWriter::digits(std::uint64_t value, std::uint32_t base) {
    // 24 characters is more than enough: a 64-bit value has at most 20 decimal digits or 16
    // hexadecimal ones.
    wchar_t digits[24];
    std::size_t count = 0;
    // A do-while loop, so a value of 0 still gives one digit, "0".
    do {
        digits[count++] = L"0123456789ABCDEF"[value % base];
        value /= base;
    } while (value != 0);
    wchar_t written[27];
    std::size_t at = 0;
    // Hexadecimal gets "0x" and is padded with zeros to at least 8 digits. For example, 5 becomes
    // "0x00000005", while 0x800B0100 needs no padding. At most 2 + 16 + 1 characters are written,
    // which fits in 27.
    if (base == 16) {
        written[at++] = L'0';
        written[at++] = L'x';
        for (std::size_t pad = count; pad < 8; ++pad) written[at++] = L'0';
    }
    while (count > 0) written[at++] = digits[--count];
    written[at] = 0;
    return text(written);
}

MessageWriter& MessageWriter::windows_error(std::uint32_t error, const void* module, const wchar_t* fallback) {
    // Error 0 adds nothing, so callers can pass their error field without checking it first.
    if (error == 0) return *this;
    // Codes below 0x10000 are written in decimal, for example 5 or 12002. Larger codes, such as
    // HRESULTs, are written in hex: 0x800B0100.
    text(L" Windows error ").digits(error, error < 0x10000 ? 10 : 16);
    // colon records where ": " begins, so that it can be removed again when no text is found.
    const std::size_t colon = at_;
    text(L": ");
    // If both characters of ": " did not fit, the message is full and no error text is attempted.
    if (at_ != colon + 2) return *this;  // the message is full
    const std::size_t start = at_;
    // room counts the slot for the NUL. FormatMessageW is given this size in characters and writes
    // directly after ": ".
    const std::size_t room = kCapacity - start;
    // Straight into the message: on failure (no text, or too long for the room left) its bytes are not used.
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                        (module ? FORMAT_MESSAGE_FROM_HMODULE : 0);
    // FormatMessageW returns the length without its NUL, or 0 when it has no text or the buffer is
    // too small. With room of 1 there is no space even for one character, so it is not called.
    const DWORD length = room > 1 ? FormatMessageW(flags, module, error, 0, message_.text + start,
                                                   static_cast<DWORD>(room), NULL)
                                  : 0;
    // A length that fills the whole room would leave no slot for the NUL, so it counts as no text.
    std::size_t end = length < room ? start + length : start;
    // System texts usually end in "\r\n", sometimes with a space before it. Trimming these keeps
    // the sentence on one line and lets the empty case below be detected.
    while (end > start && (message_.text[end - 1] == L'\r' || message_.text[end - 1] == L'\n' ||
                           message_.text[end - 1] == L' ')) {
        --end;
    }
    // The fallback is used only if it fits whole (its length is below room), so it is never cut
    // off partway.
    if (end == start && fallback != nullptr && paths::length_of(fallback) < room) {
        return text(fallback);
    }
    if (end == start) {
        // No text: the number alone, ending the sentence where ": " was.
        at_ = colon;
        message_.text[at_] = 0;
        return text(L".");
    }
    // One line for a log: each line break inside the text becomes a space.
    std::size_t kept = start;
    // Compacts the text in place. kept never passes i, so no character is overwritten before it is
    // read.
    for (std::size_t i = start; i < end; ++i) {
        const wchar_t c = message_.text[i];
        const bool line_break = c == L'\r' || c == L'\n';
        if (!line_break) {
            message_.text[kept++] = c;
        } else if (message_.text[kept - 1] != L' ') {
            message_.text[kept++] = L' ';
        }
    }
    end = kept;
    // The NUL at the new end cuts off anything left over from compacting.
    at_ = end;
    message_.text[at_] = 0;
    return *this;
}

Message message(const Result& result) {
    Message out;
    MessageWriter writer(out);
    // A step this code does not know still gives a sentence, through unknown_value. The Windows
    // error follows it either way.
    if (const wchar_t* sentence = step_sentence(result.step)) {
        writer.text(sentence);
    } else {
        unknown_value(writer, L"step", static_cast<unsigned>(result.step));
    }
    writer.windows_error(result.error);
    return out;
}

Message message(const Readiness& readiness) {
    Message out;
    MessageWriter writer(out);
    // None is checked first because blocker_reason returns nullptr for it, which would otherwise
    // read as an unknown value.
    if (readiness.blocker == Blocker::None) {
        writer.text(L"This installation can be updated.");
    } else if (const wchar_t* reason = blocker_reason(readiness.blocker)) {
        writer.text(L"This installation cannot be updated: ").text(reason);
    } else {
        unknown_value(writer, L"blocker", static_cast<unsigned>(readiness.blocker));
    }
    writer.windows_error(readiness.error);
    return out;
}

Message message(const PendingUpdate& pending) {
    Message out;
    MessageWriter writer(out);
    if (const wchar_t* sentence = pending_sentence(pending.state)) {
        writer.text(sentence);
        // Only Blocked continues its sentence. A missing reason, for Blocker::None or an unknown
        // value, is replaced by a pointer to can_update().
        if (pending.state == Pending::Blocked) {
            const wchar_t* reason = blocker_reason(pending.blocker);
            writer.text(reason ? reason : L"what stands in its way is not known; can_update() tells.");
        }
    } else {
        unknown_value(writer, L"pending update", static_cast<unsigned>(pending.state));
    }
    writer.windows_error(pending.error);
    return out;
}

Message message(const OtherInstances& instances) {
    Message out;
    MessageWriter writer(out);
    // The switch has no default case, so known stays false only for a value outside the
    // enumeration.
    bool known = false;
    switch (instances.state) {
    case Instances::None:
        known = true;
        writer.text(L"No other copy of tarvex.exe is running.");
        break;
    case Instances::Running:
        known = true;
        // The process id is included so a caller can name or find the copy that must be closed.
        writer.text(L"Another copy of tarvex.exe is running (process ")
            .number(instances.process_id)
            .text(L"). Close it before updating, or the update fails.");
        break;
    case Instances::Unknown:
        known = true;
        writer.text(L"Whether another copy of tarvex.exe is running cannot be told: a process could not be asked.");
        break;
    }
    if (!known) unknown_value(writer, L"instances", static_cast<unsigned>(instances.state));
    writer.windows_error(instances.error);
    return out;
}

}  // namespace tarvex_update

namespace tarvex_update {

// Same pattern as the other overloads: a sentence, or unknown_value when last_update_sentence
// knows no such state, then the Windows error.
Message message(const LastUpdate& last) {
    Message out;
    MessageWriter writer(out);
    if (!last_update_sentence(writer, last)) unknown_value(writer, L"last update", static_cast<unsigned>(last.state));
    writer.windows_error(last.error);
    return out;
}

}  // namespace tarvex_update
