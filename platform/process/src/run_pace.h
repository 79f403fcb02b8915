// The part of the fixed process state that decides how fast, and whether, a
// process gets to run: kept apart from the rest of the clean state so that
// the list of what is reset stays in one place.
#pragma once

namespace platformprocess {

// Puts back every setting of that kind a caller could have given the
// process (see the source for the list and for what is left as it is).
// Only async-signal-safe calls: a child runs it between fork and exec.
// Each setting is reset as far as the process may; one it may not change
// stays as it is.
void reset_run_pace();

}  // namespace platformprocess
