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
    // Appends a number: decimal, or hexadecimal ("0x800B0100") from 0x10000 on, as such codes are written.
    MessageWriter& number(std::uint32_t value);
    // Appends " Windows error N: " and the system's text for it, trailing line breaks dropped, or
    // " Windows error N." where the system has none (or it would not fit whole). Nothing for 0.
    MessageWriter& windows_error(std::uint32_t error);

private:
    Message& message_;
    std::size_t at_ = 0;
};

}  // namespace tarvex_update
