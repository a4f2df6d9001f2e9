/*
 * Parses a fault-plan number strictly. Only digits are allowed, so signs, spaces and empty text
 * are refused, and values beyond least..most or beyond u64 are errors.
 */
#include "sim/devices/fault_text.h"

#include <cerrno>
#include <cstdlib>

namespace sim {

u64 fault_number(const std::string& text, const std::string& what, u64 least, u64 most, const std::string& context) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw FaultPlanError(context + ": " + what + " '" + text + "' is not a decimal number");
    // strtoull reports overflow only through errno, so errno is cleared first.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno || v < least || v > most)
        throw FaultPlanError(context + ": " + what + " " + text + " is out of range (" + std::to_string(least) +
                             " to " + std::to_string(most) + ")");
    return v;
}

}  // namespace sim
