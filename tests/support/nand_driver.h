// Driving the firmware's NAND driver on a board, for the emulator tests and the benchmarks: the switches main
// throws before the NAND is used.
#pragma once

#include "sim/board.h"

namespace test {

// What main does before it initialises the NAND: flash DMA enabled, the controller out of random mode, the
// console open.
inline void nand_prerequisites(sim::Board& b) {
    for (const char* f : {"enable_fio_dma", "fio_exit_random_mode", "uart_init"}) b.call(f);
}

}  // namespace test
