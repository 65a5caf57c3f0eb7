#pragma once

#include "update_rules.h"

// An earlier run that was killed, or lost its power, may have left the
// installation folder mid-swap: puts it right, without a box (nothing failed
// now). `buffer` is the run's own, for reading the programs.
void recover_interrupted_run(unsigned char (&buffer)[tarvex_shared::kRulesBufferSize]);
