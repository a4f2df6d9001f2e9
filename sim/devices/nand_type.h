// nand_type: what a NAND chip part is: its READ ID word, geometry, bad-block marker place, partial-program
// limit and operation times. The two parts the board can carry are data here; a test may describe another.
//
// Times are the datasheets' typical figures (the page read's maximum where no typical is given):
//   S34ML02G1   tR 25 us, tPROG 200 us, tBERS 3.5 ms, tRST 5 us, 25 ns per bus cycle (tRC / tWC)
//   K9F4G08U0A  tR 25 us, tPROG 200 us, tBERS 1.5 ms, tRST 5 us, 25 ns per bus cycle
#pragma once

#include <string>

#include "sim/clock.h"

namespace sim {

inline constexpr unsigned NAND_MAX_CHIPS = 4;

struct NandTiming {
    u64 page_read;     // tR: one page from the array into the page register
    u64 page_program;  // tPROG: the page register into the array
    u64 block_erase;   // tBERS
    u64 reset;         // tRST of an idle chip
    u64 bus_cycle;     // one command, address or data byte on the bus
};

struct NandType {
    const char* name;
    u32 id;  // READ ID bytes: maker in bits 31-24, device 23-16, third 15-8, fourth 7-0
    u32 main_size;
    u32 spare_size;
    u32 pages_per_block;
    u32 blocks;
    u32 marker_pos;        // spare byte of the bad-block marker (pages 0 and 1 from the factory)
    u32 partial_programs;  // NOP: programs of one page between two erases
    NandTiming timing;

    u32 page_bytes() const { return main_size + spare_size; }
    u64 block_bytes() const { return u64{main_size} * pages_per_block; }  // main areas only: the address space
    u64 chip_bytes() const { return block_bytes() * blocks; }
    u64 dump_block_bytes() const { return u64{page_bytes()} * pages_per_block; }
};

inline constexpr NandTiming NAND_TIMING_S34ML02G1 = {25 * PS_PER_US, 200 * PS_PER_US, 3500 * PS_PER_US,
                                                     5 * PS_PER_US, 25000};
inline constexpr NandTiming NAND_TIMING_K9F4G08U0A = {25 * PS_PER_US, 200 * PS_PER_US, 1500 * PS_PER_US,
                                                      5 * PS_PER_US, 25000};

inline constexpr NandType NAND_S34ML02G1 = {"s34ml02g1", 0x01da9095, 2048, 64, 64, 2048, 0, 4,
                                            NAND_TIMING_S34ML02G1};
inline constexpr NandType NAND_K9F4G08U0A = {"k9f4g08u0a", 0xecdc1095, 2048, 64, 64, 4096, 0, 4,
                                             NAND_TIMING_K9F4G08U0A};

// The part called `name` ("s34ml02g1", "k9f4g08u0a"), or null.
inline const NandType* nand_type_named(const std::string& name) {
    for (const NandType* t : {&NAND_S34ML02G1, &NAND_K9F4G08U0A})
        if (name == t->name) return t;
    return nullptr;
}

}  // namespace sim
