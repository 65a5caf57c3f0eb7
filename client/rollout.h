// Which installations a partial rollout reaches, decided on each machine
// alone: no stored state, nothing sent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex_update {
namespace rollout {

// An installation's place, 0..99, for the release `version`: from the SHA-256
// of `identity` (bytes that tell this installation from others and stay the
// same across runs: its volume's serial number and its program's path) and the
// version, so every release draws a share of its own.
unsigned bucket(const unsigned char* identity, std::size_t size, std::uint64_t version);

// Whether the installation at `bucket` is offered a release rolled out to
// `percent` of installations (100: all, 0: none).
inline bool offered(unsigned bucket, unsigned percent) { return bucket < percent; }

}  // namespace rollout
}  // namespace tarvex_update
