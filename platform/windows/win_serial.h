// What the Windows serial backend can tell about a configuration it read
// (backend-internal; above the seam the record stays opaque).
#pragma once

#include "platform/serial.h"

// The baud rate held by the record.
unsigned long win_serial_config_baud(const plat_serial_config* config);

// True when both records hold the same bytes.
bool win_serial_config_same(const plat_serial_config* a, const plat_serial_config* b);
