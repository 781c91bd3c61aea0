// placeholder until written
#include "outputs.h"

namespace lifeline {

void write_chrome_trace(std::ostream &, const Run &) {}

}  // namespace lifeline
