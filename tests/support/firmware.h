// The programmer image of the default build and boards that run it, for the emulator tests.
#pragma once

#include <memory>
#include <string>

#include "sim/board.h"

namespace test {

// build/firmware/ramwright.elf, loaded once per test binary.
const sim::Image& firmware();

// A fresh board with the default image; tests never share one.
std::unique_ptr<sim::Board> make_board(sim::BoardConfig config = {});

// A board whose start-up has run, stopped at the entry of main, ready for Board::call.
std::unique_ptr<sim::Board> booted_board(sim::BoardConfig config = {});

// A 32-bit store by the CPU (str r1, [r0]), so a device model sees a bus write at the CPU's time with its
// register hooks; fails the test when the store does not return.
void cpu_store32(sim::Board& b, sim::u32 addr, sim::u32 value);

// The exit status of ramwright-sim run with `args` on the default image, its output discarded.
int sim_exit(const std::string& args);

}  // namespace test
