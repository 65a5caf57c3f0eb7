// Building a Message in place: text appended in turn, cut at the end where it
// does not fit, and Windows' own text for an error code. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarvex_update.h"

namespace tarvex_update {

class MessageWriter {
public:
    explicit MessageWriter(Message& message);
    // Appends `text`, as much of it as fits.
    MessageWriter& text(const wchar_t* text);
    // Appends a number in decimal (a process id, a count, a size in bytes).
    MessageWriter& number(std::uint64_t value);
    // Appends a 32-bit value in hexadecimal, as exit statuses are written: "0xC0000005".
    MessageWriter& hex(std::uint32_t value);
    // Appends a file version packed as in VS_FIXEDFILEINFO, most significant part first: "2.1.0.7".
    MessageWriter& version(std::uint64_t packed);
    // Appends " Windows error N: " and Windows' text for it on one line, or " Windows error N." where
    // there is none (or it would not fit whole). N is decimal, or hexadecimal from 0x10000 on
    // ("0x800B0100"), as such codes are written. Nothing for 0. With `module` (a loaded DLL with a
    // message table of its own, such as winhttp.dll for its 12xxx codes) its table is searched first,
    // then the system's. `fallback` (a whole sentence) stands in where neither table has a text, as for
    // a module built without one (Wine's winhttp.dll).
    MessageWriter& windows_error(std::uint32_t error, const void* module = nullptr,
                                 const wchar_t* fallback = nullptr);

private:
    MessageWriter& digits(std::uint64_t value, std::uint32_t base);

    Message& message_;
    std::size_t at_ = 0;
};

}  // namespace tarvex_update
