// Cases for this folder's programs.
#include "proctest.h"

#include <gtest/gtest.h>
