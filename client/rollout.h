// Which installations a partial rollout reaches, decided on each machine
// alone: no stored state, nothing sent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex_update {
namespace rollout {

// What tells an installation from others and stays the same across runs:
// the computer's name (machines cloned from one disk image share the volume
// serial, rarely the name), the serial number of the volume its program is on,
// and the program's path (ASCII case folded, as Windows ignores case), as
// bytes into `into` (at most `capacity`, the rest cut); their number.
std::size_t identity(const wchar_t* computer, std::uint32_t serial, const wchar_t* path, unsigned char* into,
                     std::size_t capacity);

// An installation's place, 0..99, for the release `version`: from the SHA-256
// of its `identity` and the version, so every release draws a share of its own.
unsigned bucket(const unsigned char* identity, std::size_t size, std::uint64_t version);

// Whether the installation at `bucket` is offered a release rolled out to
// `percent` of installations (100: all, 0: none).
inline bool offered(unsigned bucket, unsigned percent) { return bucket < percent; }

}  // namespace rollout
}  // namespace tarvex_update
