#include "title.hpp"

namespace pyglue {

quorvi::process::title_area& process_title() {
    // The name carries a version: a module built with another layout of
    // title_area must not take this one for its own.
    // Made once and never freed: it lives as long as the process's title.
    return py::get_or_create_shared_data<quorvi::process::title_area>("quorvi.process.title_area.v1");
}

}  // namespace pyglue
