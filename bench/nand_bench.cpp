// NAND on the emulated board: the programmer's own driver erases a block, programs its 64 pages and reads them
// back with the hardware ECC check, as the programming loop does. Reported per block:
//   erase_us, program_us, read_us                 virtual time of the driver's calls
//   erase_bound_us, program_bound_us, read_bound_us  what the chip model's own timing needs at least: the array
//                                                 time (tBERS, tPROG, tR) plus the data bytes on the bus
//   virtual_per_bound                             the three together, virtual time over the bound
//   host_s_per_MiB                                host seconds per programmed (and read back) MiB
// The argument is the pages per call: 64 moves the block in one DMA transfer each way, 1 goes page by page.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sim/board.h"
#include "sim/image.h"
#include "tests/support/nand_driver.h"

namespace {

using namespace sim;

const Image& firmware() {
    static const Image image = load_image(RAMWRIGHT_ELF);
    return image;
}

// A board with the NAND identified and reset, and an all-good bad block table in use (as after the start-up
// scan), so the operations ask no markers.
std::unique_ptr<Board> nand_board() {
    auto b = std::make_unique<Board>(firmware());
    if (!b->boot().ok()) throw std::runtime_error("start-up did not reach main");
    test::nand_prerequisites(*b);
    b->call("nand_init");
    b->call("nand_reset");
    b->write32(b->symbol("BBT_EXIST"), 1);
    return b;
}

void BM_NandBlockEraseProgramRead(benchmark::State& state) {
    const u32 per_call = static_cast<u32>(state.range(0));
    auto board = nand_board();
    const NandType& t = board->nand().type();
    const u32 ppb = t.pages_per_block, main = t.main_size, block = 100;
    std::vector<u8> data(static_cast<size_t>(ppb) * main);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 131 + (i >> 11));
    const u32 out = board->alloc(data.size()), in = board->alloc(data.size());
    board->write(out, data.data(), data.size());

    u64 erase_ps = 0, prog_ps = 0, read_ps = 0;
    VirtualClock& clock = board->clock();
    for (auto _ : state) {
        u64 t0 = clock.now();
        if (board->call("nand_erase_block", {block}) != 0) state.SkipWithError("erase failed");
        u64 t1 = clock.now();
        for (u32 p = 0; p < ppb; p += per_call)
            if (board->call("nand_prog_pages", {block, p, per_call, out + p * main}) != 0)
                state.SkipWithError("program failed");
        u64 t2 = clock.now();
        for (u32 p = 0; p < ppb; p += per_call)
            if (RunResult r = board->call_result("nand_read_pages", {block, p, per_call, in + p * main, 1});
                !r.ok() || r.r0)
                state.SkipWithError("read failed");
        u64 t3 = clock.now();
        erase_ps += t1 - t0;
        prog_ps += t2 - t1;
        read_ps += t3 - t2;
    }
    if (board->read_bytes(in, data.size()) != data) state.SkipWithError("read-back differs");

    const double n = static_cast<double>(state.iterations());
    const double us = static_cast<double>(PS_PER_US);
    const NandTiming& tm = t.timing;
    const double erase_bound = static_cast<double>(tm.block_erase);
    const double prog_bound = ppb * static_cast<double>(tm.page_program + u64{main} * tm.bus_cycle);
    const double read_bound = ppb * static_cast<double>(tm.page_read + u64{main} * tm.bus_cycle);
    state.counters["erase_us"] = static_cast<double>(erase_ps) / n / us;
    state.counters["erase_bound_us"] = erase_bound / us;
    state.counters["program_us"] = static_cast<double>(prog_ps) / n / us;
    state.counters["program_bound_us"] = prog_bound / us;
    state.counters["read_us"] = static_cast<double>(read_ps) / n / us;
    state.counters["read_bound_us"] = read_bound / us;
    state.counters["virtual_per_bound"] =
        static_cast<double>(erase_ps + prog_ps + read_ps) / n / (erase_bound + prog_bound + read_bound);
    const double mib = static_cast<double>(data.size()) / (1 << 20);
    state.counters["host_s_per_MiB"] =
        benchmark::Counter(n * mib, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NandBlockEraseProgramRead)->Arg(64)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
