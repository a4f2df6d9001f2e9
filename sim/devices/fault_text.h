// fault_text: what the fault-plan parsers of the models (--fault, --sd-fault) share: their error and their numbers.
#pragma once

#include <stdexcept>
#include <string>

#include "sim/clock.h"

namespace sim {

// a malformed or out-of-range fault; the message is one line that starts with the fault it names.
class FaultPlanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The decimal number `text`, from `least` to `most`; otherwise throws FaultPlanError naming `what` after `context`.
u64 fault_number(const std::string& text, const std::string& what, u64 least, u64 most, const std::string& context);

}  // namespace sim
