/*
 * Turns `--sd-fault` text into SdFault entries, words a fault for the trace, and finds the fault
 * that applies to a command or a data transfer. parse_sd_fault appends to `plan.list`, and both
 * lookups return the first match in list order, so an earlier entry shadows a later one that
 * matches the same command or transfer. The lookups never count a firing: the caller raises
 * `fired`, which `describe` then shows against `times`.
 */
#include "sim/devices/sd_faults.h"

namespace sim {

namespace {

// The same CMD/ACMD naming the host uses in its trace, so a fired fault reads like the command it
// hit.
std::string command_name(const SdFault& f) { return (f.app ? "ACMD" : "CMD") + std::to_string(f.cmd); }

}  // namespace

std::string describe(const SdFault& f) {
    // Only a limited fault shows its progress: fired 1 with times 3 gives " (1 of 3)"; an
    // unlimited fault (times 0) adds nothing.
    std::string times = f.times ? " (" + std::to_string(f.fired) + " of " + std::to_string(f.times) + ")" : "";
    switch (f.kind) {
        case SdFaultKind::no_answer: return "no answer to " + command_name(f) + times;
        case SdFaultKind::stall: return "host stalls on " + command_name(f) + times;
        case SdFaultKind::crc: return "data CRC error on data transfer " + std::to_string(f.transfer);
        case SdFaultKind::data_timeout: return "data time-out on data transfer " + std::to_string(f.transfer);
        case SdFaultKind::crc_above: return "data CRC error with the card clock above " + std::to_string(f.hz) + " Hz";
        case SdFaultKind::data_stall: return "data transfer " + std::to_string(f.transfer) + " stalls";
        case SdFaultKind::busy:
            return "card programs for " + std::to_string(f.ms) + " ms after " + command_name(f) + times;
    }
    // Reached only with a kind value outside the enumeration.
    return "?";
}

SdFault* SdFaults::command(SdFaultKind kind, unsigned cmd, bool app) {
    for (SdFault& f : list)
        if (f.kind == kind && f.cmd == cmd && f.app == app && (f.times == 0 || f.fired < f.times)) return &f;
    return nullptr;
}

SdFault* SdFaults::transfer(u32 n, u64 hz) {
    for (SdFault& f : list) {
        // A numbered data fault keeps matching its transfer number whatever `fired` says, since
        // that number comes up only once.
        if ((f.kind == SdFaultKind::crc || f.kind == SdFaultKind::data_timeout || f.kind == SdFaultKind::data_stall) &&
            f.transfer == n)
            return &f;
        // crc_above matches every transfer while the clock is above its limit, so whichever data
        // entry comes first in the list wins for a given transfer.
        if (f.kind == SdFaultKind::crc_above && hz > f.hz) return &f;
    }
    return nullptr;
}

void parse_sd_fault(const std::string& text, SdFaults& plan) {
    const std::string ctx = "--sd-fault '" + text + "'";
    const char* kinds = "(no-answer, stall, busy, crc, data-timeout, data-stall, crc-above)";
    size_t colon = text.find(':');
    if (colon == std::string::npos) throw FaultPlanError(ctx + ": expected KIND:ARGS " + kinds);
    std::string kind = text.substr(0, colon), args = text.substr(colon + 1);
    SdFault f{};
    // These three kinds share the CMD[/K] syntax; busy also requires the milliseconds field
    // between them.
    if (kind == "no-answer" || kind == "stall" || kind == "busy") {
        f.kind = kind == "stall" ? SdFaultKind::stall : kind == "busy" ? SdFaultKind::busy : SdFaultKind::no_answer;
        size_t slash = args.find('/');
        std::string cmd = args.substr(0, slash);
        // A leading 'a' marks an application command: "a41" is ACMD41, "41" is CMD41.
        if (!cmd.empty() && cmd[0] == 'a') {
            f.app = true;
            cmd.erase(0, 1);
        }
        f.cmd = static_cast<unsigned>(fault_number(cmd, "command", 0, 63, ctx));
        // Without a '/', `rest` is empty and `times` stays 0, meaning the fault fires every time.
        std::string rest = slash == std::string::npos ? std::string() : args.substr(slash + 1);
        // For "busy:25/100/3" the command is 25, `rest` is "100/3"; the milliseconds come off
        // first, and `slash` is moved to the position of the next '/' so the shared count parsing
        // below sees whether "3" follows.
        if (f.kind == SdFaultKind::busy) {
            if (slash == std::string::npos) throw FaultPlanError(ctx + ": expected busy:CMD/MS[/K]");
            size_t next = rest.find('/');
            f.ms = static_cast<u32>(fault_number(rest.substr(0, next), "milliseconds", 1, 600000, ctx));
            rest = next == std::string::npos ? std::string() : rest.substr(next + 1);
            slash = next;
        }
        // One count parser serves all three kinds; after busy, `slash` refers to the separator
        // that follows the milliseconds.
        if (slash != std::string::npos) f.times = static_cast<u32>(fault_number(rest, "count", 1, 0xffffffff, ctx));
    } else if (kind == "crc" || kind == "data-timeout" || kind == "data-stall") {
        f.kind = kind == "crc" ? SdFaultKind::crc : kind == "data-stall" ? SdFaultKind::data_stall : SdFaultKind::data_timeout;
        f.transfer = static_cast<u32>(fault_number(args, "transfer", 1, 0xffffffff, ctx));
    } else if (kind == "crc-above") {
        f.kind = SdFaultKind::crc_above;
        // A limit of 0 Hz makes every data transfer with a running card clock fail its CRC.
        f.hz = fault_number(args, "frequency", 0, 1000000000, ctx);
    } else {
        throw FaultPlanError(ctx + ": unknown kind '" + kind + "' " + kinds);
    }
    plan.list.push_back(f);
}

}  // namespace sim
