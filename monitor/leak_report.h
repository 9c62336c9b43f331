// The report of payloads that plugins never released, as text: one line per
// payload still held, "address <pointer> leaked by plugins [<holders>]".
// Plain code; the core object writes it when it is destroyed.
#pragma once

#include <string>
#include <vector>

#include "events/held_buffers.h"

// The pointer as a stream prints it (0x and lower-case hex), the holders in
// lower-case hex without prefix, separated by ","; "" when nothing is held.
std::string LeakReportText(const std::vector<HeldBufferTable::Held>& held);
