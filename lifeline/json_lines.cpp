// placeholder until written
#include "outputs.h"

namespace lifeline {

void write_json_lines(std::ostream &, const Run &) {}

}  // namespace lifeline
