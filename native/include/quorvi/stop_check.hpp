// The callback by which a caller ends a wait inside native/.
#pragma once

#include <functional>

namespace quorvi {

// Polled about every 100 ms while the machinery waits; returning true stops
// the wait (each function says how it then ends). An empty one never stops it.
using stop_check = std::function<bool()>;

}  // namespace quorvi
