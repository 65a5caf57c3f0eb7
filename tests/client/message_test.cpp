// message(): a sentence for every answer, Windows' own text for its error, and never more than fits.
#include <gtest/gtest.h>

#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "fake_win32.h"
#include "message_writer.h"
#include "tarvex_update.h"

namespace {

using tarvex_update::Blocker;
using tarvex_update::Instances;
using tarvex_update::LastUpdateState;
using tarvex_update::Pending;
using tarvex_update::Step;

constexpr std::size_t kCapacity = sizeof(tarvex_update::Message::text) / sizeof(wchar_t);

void reset() {
    fake() = FakeWin32{};
    fake().crash_throws = false;
}

// The text up to its NUL, which must lie inside the buffer.
std::wstring text_of(const tarvex_update::Message& message) {
    const wchar_t* end = std::wmemchr(message.text, 0, kCapacity);
    if (!end) {
        ADD_FAILURE() << "no NUL inside the message";
        return {};
    }
    EXPECT_EQ(message.c_str(), message.text);
    return std::wstring(message.text, end);
}

bool ends_with(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every value each answer can take, each with no error: the sentences alone. All 256 values of each
// 8-bit enum are asked; those message() does not know (its fallback) are left out, so a value added
// to an enum is checked here without a change (and message.cpp's switches fail to compile without it).
struct Answer {
    std::string name;
    std::wstring text;
};

// The known values of one enum: from `first` on, with no gap. message() says of the others that it
// does not know them, in words containing `fallback`.
template <typename Enum, typename Say>
void add_known(std::vector<Answer>& all, const std::string& what, int first, const wchar_t* fallback, Say say) {
    int known = first;
    for (int v = first; v < 256; ++v) {
        const std::wstring text = text_of(say(static_cast<Enum>(v)));
        if (text.find(fallback) != std::wstring::npos) continue;
        EXPECT_EQ(v, known) << what << ": value " << v << " is known after an unknown one";
        known = v + 1;
        all.push_back({what + " " + std::to_string(v), text});
    }
    EXPECT_GE(known, 3) << what;
}

std::vector<Answer> every_answer() {
    std::vector<Answer> all;
    add_known<Step>(all, "Result", 0, L"Unknown ", [](Step step) {
        tarvex_update::Result result;
        result.step = step;
        return tarvex_update::message(result);
    });
    add_known<Blocker>(all, "Readiness", 0, L"Unknown ", [](Blocker blocker) {
        tarvex_update::Readiness readiness;
        readiness.blocker = blocker;
        return tarvex_update::message(readiness);
    });
    add_known<Pending>(all, "Pending", 0, L"Unknown ", [](Pending state) {
        tarvex_update::PendingUpdate pending;
        pending.state = state;
        // Blocked by a blocker it does not know; by each one it knows just below.
        pending.blocker = static_cast<Blocker>(255);
        return tarvex_update::message(pending);
    });
    add_known<Blocker>(all, "Pending Blocked by", 1, L"not known", [](Blocker blocker) {
        tarvex_update::PendingUpdate pending;
        pending.state = Pending::Blocked;
        pending.blocker = blocker;
        return tarvex_update::message(pending);
    });
    add_known<Instances>(all, "Instances", 0, L"Unknown ", [](Instances state) {
        tarvex_update::OtherInstances instances;
        instances.state = state;
        return tarvex_update::message(instances);
    });
    add_known<LastUpdateState>(all, "LastUpdate", 0, L"Unknown ", [](LastUpdateState state) {
        tarvex_update::LastUpdate last;
        last.state = state;
        return tarvex_update::message(last);
    });
    // The flags that change what the program should do: confirmed, rejected rather than failed.
    tarvex_update::LastUpdate confirmed;
    confirmed.state = LastUpdateState::Updated;
    confirmed.confirmed = true;
    all.push_back({"LastUpdate Updated confirmed", text_of(tarvex_update::message(confirmed))});
    tarvex_update::LastUpdate rejected;
    rejected.state = LastUpdateState::RolledBack;
    rejected.rejected = true;
    all.push_back({"LastUpdate RolledBack rejected", text_of(tarvex_update::message(rejected))});
    return all;
}

TEST(Message, EveryAnswerHasASentenceOfItsOwn) {
    reset();
    std::set<std::wstring> seen;
    for (const Answer& answer : every_answer()) {
        SCOPED_TRACE(answer.name);
        EXPECT_GT(answer.text.size(), 10u);
        EXPECT_TRUE(ends_with(answer.text, L".")) << narrow(answer.text);
        EXPECT_EQ(answer.text.find(L"Windows error"), std::wstring::npos) << "an error where there is none";
        EXPECT_TRUE(seen.insert(answer.text).second) << "said of another answer too: " << narrow(answer.text);
    }
    // No error, no system text asked for.
    for (const FakeCall& call : fake().calls) EXPECT_NE(call.name, "FormatMessageW");
}

// A value no switch knows (a damaged one) still gets a sentence, and says it is unknown.
TEST(Message, ValueBeyondTheLastSaysSo) {
    reset();
    tarvex_update::Result result;
    result.step = static_cast<Step>(200);
    EXPECT_EQ(text_of(tarvex_update::message(result)), L"Unknown step value 200.");
    tarvex_update::LastUpdate last;
    last.state = static_cast<LastUpdateState>(200);
    EXPECT_EQ(text_of(tarvex_update::message(last)), L"Unknown last update value 200.");
    tarvex_update::PendingUpdate pending;
    pending.state = Pending::Blocked;
    pending.blocker = static_cast<Blocker>(200);
    pending.error = 5;
    EXPECT_TRUE(ends_with(text_of(tarvex_update::message(pending)),
                          L"can_update() tells. Windows error 5: Access is denied."));
}

// Windows' text for the error: after the sentence, its line ends dropped, or the number alone.
struct ErrorCase {
    const char* name;
    std::uint32_t error;
    std::wstring system_text;  // none when empty
    std::wstring tail;
};

const ErrorCase kErrorCases[] = {
    {"SystemText", 112, L"There is not enough space on the disk.\r\n",
     L". Windows error 112: There is not enough space on the disk."},
    {"SeveralLineEnds", 32, L"The file is in use.\r\n\r\n", L". Windows error 32: The file is in use."},
    {"LineBreaksInside", 87, L"The parameter is incorrect.\r\nCheck it.\r\n",
     L". Windows error 87: The parameter is incorrect. Check it."},
    {"InsertsKeptAsTheyAre", 1, L"%1 is not valid.\r\n", L". Windows error 1: %1 is not valid."},
    {"NoSystemText", 12345, L"", L". Windows error 12345."},
    {"OnlyLineEnds", 77, L"\r\n", L". Windows error 77."},
    {"HresultInHex", 0x800B0100u, L"", L". Windows error 0x800B0100."},
    {"LargeCodeInHex", 0x10000u, L"", L". Windows error 0x00010000."},
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class MessageError : public testing::TestWithParam<ErrorCase> {};

TEST_P(MessageError, FollowsTheSentence) {
    const ErrorCase& c = GetParam();
    reset();
    fake().system_messages.erase(c.error);
    if (!c.system_text.empty()) fake().system_messages[c.error] = c.system_text;
    const Step steps[] = {Step::Write, Step::Rename};
    for (Step step : steps) {
        tarvex_update::Result result;
        result.step = step;
        result.error = c.error;
        const std::wstring text = text_of(tarvex_update::message(result));
        EXPECT_TRUE(ends_with(text, c.tail)) << narrow(text);
        EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos);
    }
    tarvex_update::Readiness readiness;
    readiness.blocker = Blocker::NoUpdater;
    readiness.error = c.error;
    EXPECT_TRUE(ends_with(text_of(tarvex_update::message(readiness)), c.tail));
    tarvex_update::OtherInstances instances;
    instances.state = Instances::Unknown;
    instances.error = c.error;
    EXPECT_TRUE(ends_with(text_of(tarvex_update::message(instances)), c.tail));
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageError, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Process ids in decimal, as Task Manager shows them, however large.
// What became of the last update: its versions, its exit status as such codes are written, and the
// error behind an answer that cannot be given now.
TEST(Message, LastUpdateNamesVersionsAndStatus) {
    reset();
    tarvex_update::LastUpdate last;
    last.from_version = 0x0002000100000007ull;
    last.to_version = 0x0002000200000000ull;
    last.state = LastUpdateState::Updated;
    const std::wstring updated = text_of(tarvex_update::message(last));
    EXPECT_NE(updated.find(L"from version 2.1.0.7 to 2.2.0.0"), std::wstring::npos) << narrow(updated);
    EXPECT_NE(updated.find(L"confirm_update()"), std::wstring::npos) << narrow(updated);
    last.state = LastUpdateState::RolledBack;
    last.exit_status = 0xC0000005u;
    const std::wstring failed = text_of(tarvex_update::message(last));
    EXPECT_NE(failed.find(L"Tarvex 2.2.0.0 failed to start here (exit status 0xC0000005)"), std::wstring::npos)
        << narrow(failed);
    EXPECT_NE(failed.find(L"rolled back to version 2.1.0.7."), std::wstring::npos) << narrow(failed);
    last.exit_status = 3;
    EXPECT_NE(text_of(tarvex_update::message(last)).find(L"(exit status 0x00000003)"), std::wstring::npos);
    last = {};
    last.state = LastUpdateState::Unknown;
    last.error = 32;
    EXPECT_TRUE(ends_with(text_of(tarvex_update::message(last)),
                          L"Ask again later. Windows error 32: The process cannot access the file because it is being "
                          L"used by another process."));
}

TEST(Message, RunningCopyNamesItsProcess) {
    reset();
    tarvex_update::OtherInstances instances;
    instances.state = Instances::Running;
    for (std::uint32_t id : {4242u, 70000u, 4294967292u}) {
        instances.process_id = id;
        EXPECT_NE(text_of(tarvex_update::message(instances)).find(L"(process " + std::to_wstring(id) + L")"),
                  std::wstring::npos);
    }
}

// A DLL's own codes (WinHTTP's 12xxx) are in its message table, searched before the system's; the
// caller's own words stand in only where neither has a text, and only whole.
struct ModuleCase {
    const char* name;
    bool has_table;
    DWORD code;
    const wchar_t* fallback;
    std::wstring tail;
};

const std::wstring kLongFallback(kCapacity, L'f');

const ModuleCase kModuleCases[] = {
    {"ModulesOwnCode", true, 12029, nullptr, L"Windows error 12029: A connection with the server could not be established."},
    {"TableBeforeFallback", true, 12029, L"Fallback words.", L"Windows error 12029: A connection with the server could not be established."},
    {"SystemCodeThroughTheModule", true, 112, nullptr, L"Windows error 112: There is not enough space on the disk."},
    {"InNeitherTable", true, 12345, nullptr, L"Windows error 12345."},
    {"ModuleWithoutATable", false, 12029, nullptr, L"Windows error 12029."},
    {"FallbackWithoutATable", false, 12029, L"Fallback words.", L"Windows error 12029: Fallback words."},
    {"FallbackTooLongForTheRoom", false, 12029, kLongFallback.c_str(), L"Windows error 12029."},
};

TEST(MessageWriter, ModuleTableFirst) {
    static const int module = 0;  // its address stands for a loaded DLL
    for (const ModuleCase& c : kModuleCases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.has_table) {
            fake().module_messages[&module] = {{12029, L"A connection with the server could not be established.\r\n"}};
        }
        tarvex_update::Message out;
        tarvex_update::MessageWriter(out).text(L"Fetching failed.").windows_error(c.code, &module, c.fallback);
        EXPECT_EQ(text_of(out), L"Fetching failed. " + c.tail);
    }
}

// Sizes past 32 bits and versions, as the answers about releases print them.
TEST(MessageWriter, WideNumbersAndVersions) {
    tarvex_update::Message out;
    tarvex_update::MessageWriter(out)
        .number(std::uint64_t{1} << 40)
        .text(L" ")
        .version(0x0002000100000007ULL)
        .text(L" ")
        .version(0xFFFF0000FFFF0000ULL);
    EXPECT_EQ(text_of(out), L"1099511627776 2.1.0.7 65535.0.65535.0");
}

// A system text that does not fit the room left is never cut into: the number
// stands alone. One that fits to the last character is taken whole.
TEST(Message, SystemTextUpToTheLastCharacter) {
    reset();
    tarvex_update::Result result;
    result.step = Step::Write;
    result.error = 112;
    fake().system_messages[112] = L"x";
    const std::size_t before_text = text_of(tarvex_update::message(result)).size() - 1;
    const std::size_t room = kCapacity - 1 - before_text;  // characters, the NUL aside

    for (std::size_t length : {room - 1, room, room + 1, std::size_t{70000}}) {
        SCOPED_TRACE("system text of " + std::to_string(length) + " characters, CR LF included");
        // Windows ends its texts with CR LF, which count for the buffer too.
        const std::wstring body = std::wstring(length - 3, L'w') + L".";
        fake().system_messages[112] = body + L"\r\n";
        fake().calls.clear();
        const std::wstring text = text_of(tarvex_update::message(result));
        EXPECT_LE(text.size(), kCapacity - 1);
        if (length <= room) {
            EXPECT_TRUE(ends_with(text, L"Windows error 112: " + body));
        } else {
            EXPECT_TRUE(ends_with(text, L". Windows error 112.")) << narrow(text.substr(text.size() - 40));
        }
        // Asked once, for as much room as is left, and from the system's own table.
        std::vector<const FakeCall*> asked;
        for (const FakeCall& call : fake().calls)
            if (call.name == "FormatMessageW") asked.push_back(&call);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]->args[5], std::to_string(room + 1));
    }
}

}  // namespace
