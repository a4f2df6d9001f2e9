// nand_faults: the fault plan of the NAND flash, one per board. The chips and the flash controller consult it
// at the exact point of each operation; every fault that fires is noted in the trace and in the flash's list
// of fired faults, so a test can assert that it fired. A fault stays in force until a test removes it (a block
// that fails to erase keeps failing), unless it is limited to its first N firings (a transient fault: after N
// it no longer fires); READ ID's fault is the first N answers of a chip being 0.
//
// Blocks are numbered across the chips: chip select c holds blocks c x blocks-per-chip onward.
//
// Syntax (ramwright-sim --fault, parse_nand_fault):
//   erase:BLOCK                  an erase of BLOCK fails (status FAIL); the block keeps its content
//   program:BLOCK[/PAGE]         a program (main or spare area) of PAGE, or of any page of BLOCK, fails (status
//                                FAIL); the page keeps its content, and a transfer of several pages stops there
//   dma:BLOCK[/PAGE]             a DMA transfer (main or spare, either direction) touching PAGE, or any page of
//                                BLOCK, ends with the transfer-error status; the flash or memory side is not
//                                written from that page on
//   flip:BLOCK/PAGE/BYTE/BIT     bit BIT (0-7) of main byte BYTE of the page reads inverted
//   ecc-flip:BLOCK/PAGE/CHUNK/BIT  bit BIT (0-23; bit 8k+b is bit b of code byte k) of the stored ECC code of
//                                512-byte chunk CHUNK of the page reads inverted
//   readid-zero:N[/CHIP]         the first N READ IDs of chip select CHIP (default 0) answer 0
//   program-main:BLOCK[/PAGE], program-spare:BLOCK[/PAGE], dma-main:BLOCK[/PAGE], dma-spare:BLOCK[/PAGE]
//                                as program and dma, limited to page transfers (main areas, with the ECC bytes
//                                the controller adds) or to spare-area transfers
//   read-main:BLOCK[/PAGE], read-spare:BLOCK[/PAGE]
//                                as dma-main and dma-spare, limited to reads (flash to memory)
//   stuck-main:BLOCK/PAGE/BYTE/BIT, stuck-spare:BLOCK/PAGE/BYTE/BIT
//                                a program of the page's main (spare) area reports success but leaves bit BIT
//                                (0-7) of byte BYTE of that area set where the data would clear it
//   ecc-event:BLOCK/PAGE         every page read of the page ends with the controller's ECC event, with or
//                                without the ECC check and whatever the codes: the data and codes as stored
// Any fault but readid-zero may end in ",times=N" (N at least 1): it fires the first N times it applies and
// then no more. A flip fires once per read of its page.
// Flips change what a read returns, never the cells.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/devices/fault_text.h"
#include "sim/devices/nand_type.h"

namespace sim {

enum class NandFaultKind { erase, program, dma, flip, ecc_flip, stuck, ecc_event };

// The areas a program, DMA or stuck-bit fault hits: page transfers (main) or spare-area transfers (spare).
enum class NandArea { any, main, spare };

struct NandFault {
    NandFaultKind kind;
    u32 block;
    std::optional<u32> page;  // erase: none; program, dma: none = every page of the block
    u32 unit = 0;             // flip, stuck: byte of the area; ecc_flip: chunk
    u32 bit = 0;              // flip, stuck: 0-7; ecc_flip: 0-23
    u32 times = 0;            // fires only the first `times` times it applies; 0: every time
    u32 fired = 0;            // times it has fired
    NandArea area = NandArea::any;  // program, dma, stuck
    bool reads_only = false;        // dma: only transfers from the flash to memory

    bool spent() const { return times != 0 && fired >= times; }
};

// What the fault does, with "(k of N)" for one limited to N firings that has fired k times.
std::string describe(const NandFault& f);

struct NandFaults {
    std::vector<NandFault> list;
    std::array<u32, NAND_MAX_CHIPS> readid_zero{};  // per chip select: READ IDs that answer 0

    // The first fault of `kind` that covers (block, page) in a transfer of `area` and is not spent, or null.
    const NandFault* find(NandFaultKind kind, u32 block, u32 page, NandArea area = NandArea::any,
                          bool read = false) const;
    // The stuck bits of one page's `area` that are not spent, in plan order.
    std::vector<const NandFault*> stuck(u32 block, u32 page, NandArea area) const;
    // The bit flips of one page that are not spent, in plan order.
    std::vector<const NandFault*> flips(u32 block, u32 page) const;
    // Counts one firing of `f` (a fault of this plan, as find or flips gave it).
    void count(const NandFault& f);
};

// Adds one fault to `plan`, checked against `chips` chips of `type`. Throws FaultPlanError with a one-line
// message for anything malformed or out of range.
void parse_nand_fault(const std::string& text, const NandType& type, unsigned chips, NandFaults& plan);

// A block list such as "5,17,300": decimal block numbers, each below `blocks`. Throws FaultPlanError.
std::vector<u32> parse_block_list(const std::string& list, u32 blocks);

}  // namespace sim
