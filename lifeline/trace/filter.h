// The seccomp filter the command runs under (its rules: filter_rules.h), compiled
// when lifeline was built.
#pragma once

namespace lifeline {

class Filter {
public:
    // In the command's process, before its exec. 0, or -errno.
    int load() const;
};

}  // namespace lifeline
