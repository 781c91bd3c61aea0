// placeholder until written
#include "outputs.h"

namespace lifeline {

void write_svg(std::ostream &, const Run &) {}

}  // namespace lifeline
