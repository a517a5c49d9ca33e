// Named-lock seam: a lock that one process of this user at a time may hold,
// found by its name, and released when that process lets go of it or ends
// in any way (a crash included).  The gateway marks the board it serves with
// one, so that a second gateway takes another board.
//
// Linux: flock() on a file in the user's runtime folder (without one, in
// /tmp, the user's id in its name).  Windows: a named mutex of the session.
#pragma once

#include "platform/status.h"

#include <string>

typedef struct plat_named_lock plat_named_lock;

// Takes the lock without waiting.  `name` is made of letters, digits, '-',
// '_' and '.' only.  nullptr on failure, and `*status` (when given) is
// PLAT_BUSY while another process holds it, PLAT_ERROR when it could not be
// had for another reason.
plat_named_lock* plat_named_lock_take(const std::string& name, int* status);

// Releases it; nullptr is ignored.
void plat_named_lock_release(plat_named_lock* lock);
