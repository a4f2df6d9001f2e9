/*
 * Turns the text of `--fault` and `--bad-blocks` into a NandFaults plan and answers the device
 * models' questions about that plan. parse_nand_fault first strips an optional ",times=N" and then
 * splits KIND:ARGS on '/'. It checks each number against the part's geometry and appends one
 * NandFault; readid-zero instead sets a per-chip counter. find, stuck and flips scan the list in
 * plan order and skip spent faults. A caller that acts on a fault hands it back to count, which
 * raises `fired` so that a limited fault stops matching after its Nth firing.
 */
#include "sim/devices/nand_faults.h"

#include "sim/devices/nand_ecc.h"

namespace sim {

namespace {

// Empty fields are kept, so "5/" gives {"5", ""}. A trailing or doubled separator therefore still
// counts toward want()'s argument check and reaches number() as an empty string.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// A decimal number below `limit`, named `what` in the error.
u32 number(const std::string& text, const std::string& what, u64 limit, const std::string& context) {
    // fault_number takes an inclusive range, so the maximum is limit - 1. Limits are u64 so that
    // u64{1} << 32 gives a maximum of 0xffffffff, which still fits the u32 cast.
    return static_cast<u32>(fault_number(text, what, 0, limit - 1, context));
}

// Used only in error messages; the names actually accepted are the string comparisons in
// parse_nand_fault.
const std::string KINDS =
    "erase, program, dma, flip, ecc-flip, readid-zero, program-main, program-spare, dma-main, dma-spare, "
    "read-main, read-spare, stuck-main, stuck-spare, ecc-event";

}  // namespace

// What the fault does, whatever its count.
static std::string action(const NandFault& f) {
    std::string where = "block " + std::to_string(f.block);
    std::string page = f.page ? " page " + std::to_string(*f.page) : "";
    // The area word is empty for NandArea::any. A spare-area program fault on block 7 page 3 reads
    // "spare-area program failure at block 7 page 3".
    const char* area = f.area == NandArea::main ? "main-area " : f.area == NandArea::spare ? "spare-area " : "";
    switch (f.kind) {
        case NandFaultKind::erase: return "erase failure at " + where;
        case NandFaultKind::program: return std::string(area) + "program failure at " + where + page;
        case NandFaultKind::dma:
            return std::string(area) + (f.reads_only ? "read " : "") + "DMA transfer error at " + where + page;
        case NandFaultKind::stuck:
            return "bit " + std::to_string(f.bit) + " of " + area + "byte " + std::to_string(f.unit) + " of " +
                   where + page + " stays set on program";
        case NandFaultKind::ecc_event: return "ECC event on a read of " + where + page;
        case NandFaultKind::flip:
            return "bit " + std::to_string(f.bit) + " of byte " + std::to_string(f.unit) + " of " + where + page +
                   " reads flipped";
        case NandFaultKind::ecc_flip:
            return "bit " + std::to_string(f.bit) + " of the stored ECC code of chunk " + std::to_string(f.unit) +
                   " of " + where + page + " reads flipped";
    }
    return "?";
}

std::string describe(const NandFault& f) {
    std::string what = action(f);
    // A count of 0 means unlimited, so only limited faults get a counter, such as "(1 of 3)".
    if (f.times) what += " (" + std::to_string(f.fired) + " of " + std::to_string(f.times) + ")";
    return what;
}

// A fault with no page covers every page of its block, and area any covers both transfer areas. A
// reads_only fault matches only when `read` is true. The first match in plan order wins, so an
// earlier entry shadows a later duplicate until it is spent.
const NandFault* NandFaults::find(NandFaultKind kind, u32 block, u32 page, NandArea area, bool read) const {
    for (const NandFault& f : list)
        if (f.kind == kind && f.block == block && (!f.page || *f.page == page) &&
            (f.area == NandArea::any || f.area == area) && (!f.reads_only || read) && !f.spent())
            return &f;
    return nullptr;
}

std::vector<const NandFault*> NandFaults::stuck(u32 block, u32 page, NandArea area) const {
    std::vector<const NandFault*> r;
    for (const NandFault& f : list)
        if (f.kind == NandFaultKind::stuck && f.block == block && f.page == page && f.area == area && !f.spent())
            r.push_back(&f);
    return r;
}

std::vector<const NandFault*> NandFaults::flips(u32 block, u32 page) const {
    std::vector<const NandFault*> r;
    for (const NandFault& f : list)
        if ((f.kind == NandFaultKind::flip || f.kind == NandFaultKind::ecc_flip) && f.block == block &&
            f.page == page && !f.spent())
            r.push_back(&f);
    return r;
}

void NandFaults::count(const NandFault& f) {
    // The match is by address, so `f` must point into this list, as find, stuck and flips return.
    // A copy or a foreign fault changes nothing. Those pointers stay valid only until the list
    // grows.
    for (NandFault& g : list)
        if (&g == &f) {
            ++g.fired;
            return;
        }
}

void parse_nand_fault(const std::string& whole, const NandType& type, unsigned chips, NandFaults& plan) {
    const std::string ctx = "--fault '" + whole + "'";
    // A trailing ",times=N" limits the fault to its first N firings.
    std::string text = whole;
    std::optional<u32> times;
    // Only the first comma splits off the limit, and everything after it must be times=N.
    if (size_t comma = whole.find(','); comma != std::string::npos) {
        text = whole.substr(0, comma);
        const std::string limit = whole.substr(comma + 1), key = "times=";
        if (limit.compare(0, key.size(), key) != 0)
            throw FaultPlanError(ctx + ": expected ',times=N' after the fault, not '," + limit + "'");
        times = number(limit.substr(key.size()), "times", u64{1} << 32, ctx);
        // Zero is rejected because times 0 means unlimited in NandFault.
        if (*times == 0) throw FaultPlanError(ctx + ": times must be at least 1");
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw FaultPlanError(ctx + ": expected KIND:ARGS (" + KINDS + ")");
    std::string kind = text.substr(0, colon);
    std::vector<std::string> args = split(text.substr(colon + 1), '/');
    auto want = [&](size_t least, size_t most, const char* form) {
        if (args.size() < least || args.size() > most)
            throw FaultPlanError(ctx + ": expected " + kind + ":" + form);
    };

    // readid-zero is stored in the per-chip array, not the list, so it cannot carry ",times=". A
    // second one for the same chip overwrites the first. The chip is checked against
    // NAND_MAX_CHIPS, not against `chips`.
    if (kind == "readid-zero") {
        want(1, 2, "N[/CHIP]");
        if (times) throw FaultPlanError(ctx + ": readid-zero takes its count as N, not ',times='");
        u32 n = number(args[0], "count", u64{1} << 32, ctx);
        u32 chip = args.size() > 1 ? number(args[1], "chip select", NAND_MAX_CHIPS, ctx) : 0;
        plan.readid_zero[chip] = n;
        return;
    }

    // Blocks are numbered across the chips. For example, 2 chips of 2048 blocks accept blocks
    // 0-4095.
    u64 blocks = u64{type.blocks} * chips;
    if (blocks == 0) throw FaultPlanError(ctx + ": the board has no NAND chip");
    NandFault f{};
    if (kind == "erase") {
        want(1, 1, "BLOCK");
        f.kind = NandFaultKind::erase;
    } else if (kind == "program" || kind == "dma") {
        want(1, 2, "BLOCK[/PAGE]");
        f.kind = kind == "program" ? NandFaultKind::program : NandFaultKind::dma;
    } else if (kind == "flip") {
        want(4, 4, "BLOCK/PAGE/BYTE/BIT");
        f.kind = NandFaultKind::flip;
        f.unit = number(args[2], "byte", type.main_size, ctx);
        f.bit = number(args[3], "bit", 8, ctx);
    } else if (kind == "ecc-flip") {
        want(4, 4, "BLOCK/PAGE/CHUNK/BIT");
        f.kind = NandFaultKind::ecc_flip;
        // On a 2048-byte page this gives 4 chunks (0-3); the bit range 0-23 covers the 3 code
        // bytes.
        f.unit = number(args[2], "chunk", type.main_size / ECC_CHUNK, ctx);
        f.bit = number(args[3], "bit", 8 * ECC_CODE_BYTES, ctx);
    } else if (kind == "program-main" || kind == "program-spare" || kind == "dma-main" || kind == "dma-spare" ||
               kind == "read-main" || kind == "read-spare") {
        want(1, 2, "BLOCK[/PAGE]");
        // program-* maps to program and the other four names map to dma. read-* additionally sets
        // reads_only, so "read-spare" becomes a dma fault on the spare area that fires only on
        // reads.
        f.kind = kind.starts_with("program") ? NandFaultKind::program : NandFaultKind::dma;
        f.area = kind.ends_with("main") ? NandArea::main : NandArea::spare;
        f.reads_only = kind.starts_with("read");
    } else if (kind == "stuck-main" || kind == "stuck-spare") {
        want(4, 4, "BLOCK/PAGE/BYTE/BIT");
        f.kind = NandFaultKind::stuck;
        f.area = kind == "stuck-main" ? NandArea::main : NandArea::spare;
        f.unit = number(args[2], "byte", f.area == NandArea::main ? type.main_size : type.spare_size, ctx);
        f.bit = number(args[3], "bit", 8, ctx);
    } else if (kind == "ecc-event") {
        want(2, 2, "BLOCK/PAGE");
        f.kind = NandFaultKind::ecc_event;
    } else {
        throw FaultPlanError(ctx + ": unknown kind '" + kind + "' (" + KINDS + ")");
    }
    // The block and page are checked after the kind-specific arguments, so a bad byte is reported
    // before a bad block. Pages run 0 to pages_per_block - 1.
    f.block = number(args[0], "block", blocks, ctx);
    if (args.size() > 1) f.page = number(args[1], "page", type.pages_per_block, ctx);
    f.times = times.value_or(0);
    plan.list.push_back(f);
}

std::vector<u32> parse_block_list(const std::string& list, u32 blocks) {
    const std::string ctx = "--bad-blocks '" + list + "'";
    if (blocks == 0) throw FaultPlanError(ctx + ": the board has no NAND chip");
    std::vector<u32> r;
    // Each comma-separated item must be below `blocks`. Duplicates are kept.
    for (const std::string& item : split(list, ',')) r.push_back(number(item, "block", blocks, ctx));
    return r;
}

}  // namespace sim
