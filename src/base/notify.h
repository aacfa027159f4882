// How a component or timer delivers its events.
#pragma once

#include <cstdint>

namespace wpk {

enum TwsNotifyEvent : uint8_t {
  neNoSync,        // on the producing worker thread
  neAsynchronous,  // queued to the main thread; the producer goes on at once
  neSynchronous    // run on the main thread while the producer waits
};

}  // namespace wpk
