// EVSYS, the event system (SAM D21/DA1 family datasheet, chapter 24 "EVSYS"; generator and user
// numbers from the device family pack's EVSYS instance definitions).
#pragma once

#include <cstdint>

namespace sim {

// An event as it travels from a generator through a channel to a user: a single detection
// (an edge the EIC saw, a timer overflow) or a change of a level signal (an EIC line sensing a
// level, seen through an asynchronous channel).
enum class EventEdge : uint8_t { Pulse, Rise, Fall };

}  // namespace sim
