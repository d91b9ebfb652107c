#pragma once
// The sizes of the two bounded queues from the capture side to the connection: both sides rely on them.
#include <cstddef>

namespace tarnix {

inline constexpr std::size_t AUDIO_QUEUE_CAPACITY = 64;
inline constexpr std::size_t PICTURE_QUEUE_CAPACITY = 2;

}  // namespace tarnix
