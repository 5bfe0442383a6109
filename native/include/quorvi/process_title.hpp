// This process's own title, as process listings show it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace quorvi::process {

// The title under which process listings show this process: the command
// line (`ps -o args`) and, cut to 15 bytes, the name (`ps -o comm`).
//
// On Linux the title is written over the original argument area, extended
// over the environment strings that follow it; the constructor moves those
// strings to the heap (environ then points at the copies) and never clears
// the old ones: only set() writes there. So there must be one object per
// process, made before any thread that may read the environment runs, or at
// least long before the first set(): a getenv() that was running during the
// move may still hold a pointer into the old area. Every extension module
// links its own copy of this code, so the one object is kept where all of
// them find it (pyglue::process_title).
class title_area {
public:
    title_area();
    title_area(const title_area&) = delete;
    title_area& operator=(const title_area&) = delete;

    // A title longer than the area is cut to fit; text after a NUL is dropped.
    void set(const std::string& title);

private:
    std::mutex mutex_;
    char* start_ = nullptr;
    std::size_t size_ = 0;      // the argument area and the moved environment's space
    std::size_t arg_size_ = 0;  // the argument area alone
};

}  // namespace quorvi::process
