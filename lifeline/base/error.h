// lifeline's own failures to start or trace, which end it with exit status 125.
#pragma once

#include <stdexcept>

namespace lifeline {

struct TraceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace lifeline
