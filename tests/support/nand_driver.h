// Driving the firmware's NAND driver on a board, for the emulator tests and the benchmarks: the switches main
// throws before the NAND is used, and calls of functions with a fifth (stack) argument.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board.h"

namespace test {

// What main does before it initialises the NAND: flash DMA enabled, the controller out of random mode, the
// console open.
inline void nand_prerequisites(sim::Board& b) {
    for (const char* f : {"enable_fio_dma", "fio_exit_random_mode", "uart_init"}) b.call(f);
}

// A thunk in scratch memory that calls `symbol` with its four register arguments and `stack` as the further
// arguments on the stack (AAPCS); run it with Board::call_at.
inline sim::u32 thunk(sim::Board& b, const std::string& symbol, std::vector<sim::u32> stack) {
    const sim::u32 frame = static_cast<sim::u32>((stack.size() + 1) / 2 * 8);  // the stack stays 8-byte aligned
    if (frame > 248) throw std::invalid_argument("thunk: too many stack arguments");
    std::vector<sim::u32> code = {0xe92d4010, 0xe24dd000 | frame};  // push {r4, lr}; sub sp, sp, #frame
    const size_t n = stack.size();
    // Instructions: 2, then two per stack word, then ldr, blx, add, pop; the literals follow: words, function.
    const size_t literals = 2 + 2 * n + 4;
    auto ldr_r12 = [&](size_t literal) {
        size_t at = code.size();
        return 0xe59fc000 | static_cast<sim::u32>(4 * (literals + literal) - (4 * at + 8));
    };
    for (size_t i = 0; i < n; ++i) {
        code.push_back(ldr_r12(i));
        code.push_back(0xe58dc000 | static_cast<sim::u32>(4 * i));  // str r12, [sp, #4i]
    }
    code.push_back(ldr_r12(n));
    code.push_back(0xe12fff3c);          // blx r12
    code.push_back(0xe28dd000 | frame);  // add sp, sp, #frame
    code.push_back(0xe8bd8010);          // pop {r4, pc}
    code.insert(code.end(), stack.begin(), stack.end());
    code.push_back(b.symbol(symbol));
    const sim::u32 at = b.alloc(code.size() * 4);
    b.write(at, code.data(), code.size() * 4);
    return at;
}

// A thunk for one fifth argument, such as the ecc flag of nand_read_pages.
inline sim::u32 thunk5(sim::Board& b, const std::string& symbol, sim::u32 fifth) { return thunk(b, symbol, {fifth}); }

inline sim::RunResult call5_result(sim::Board& b, const std::string& symbol, std::initializer_list<sim::u32> four,
                                   sim::u32 fifth) {
    if (four.size() != 4) throw std::invalid_argument("call5: four register arguments");
    return b.call_at(thunk5(b, symbol, fifth), four);
}

inline sim::u32 call5(sim::Board& b, const std::string& symbol, std::initializer_list<sim::u32> four,
                      sim::u32 fifth) {
    sim::RunResult r = call5_result(b, symbol, four, fifth);
    if (!r.ok()) throw sim::CallFailed(r);
    return r.r0;
}

}  // namespace test
