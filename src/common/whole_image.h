#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex_shared {

// True when `head`, the first `head_size` bytes of a file of `file_size` bytes,
// holds the headers of a Windows program (PE image, any machine type) whose
// sections and certificate table all lie inside the file: a program cut short
// while it was written, or a file that is no program at all, gives false.
// Reads only inside `head`, whatever it holds.
bool is_whole_image(const unsigned char* head, std::size_t head_size, std::uint64_t file_size);

}  // namespace tarvex_shared
