// The whole programming run of the sample image set on a fresh S34ML02G1, as `make run` does it. Reported per run:
//   virtual_s          virtual time of the run, from the first instruction to the breakpoint after main
//   nand_bound_s       what the chip's own timing needs at least for the same operations: tBERS per block erase,
//                      tPROG per page program, tR per read-back of a programmed page, and every data byte of those
//                      programs and read-backs on the bus (the start-up bad-block scan and the table reads are left
//                      out, so this is a lower bound)
//   virtual_per_bound  virtual_s / nand_bound_s
//   erases, programs   block erases and page programs (main or spare) the model counted
//   programmed_MiB     image bytes programmed (img_len of every image)
//   host_s_per_MiB     host seconds per programmed MiB
// The run is measured with the board's data cache model on (argument 1, as every test runs) and off (0): the
// difference in host time is what the model costs.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/run_counters.h"
#include "sim/board.h"
#include "sim/image.h"
#include "sim/payload.h"

namespace {

using namespace sim;

constexpr u32 HAS_SPARE = 0x8;

const Image& firmware() {
    static const Image image = load_image(RAMWRIGHT_ELF);
    return image;
}

struct ImageSet {
    u64 bytes = 0;        // img_len of every image
    u64 spare_pages = 0;  // pages whose spare bytes are programmed on their own
};

ImageSet linked(const Board& b) {
    ImageSet s;
    const NandType& t = NAND_S34ML02G1;
    for (const auto& [id, img] : linked_images(b)) {
        const u32 len = img.img_len();
        s.bytes += len;
        if (img.flag() & HAS_SPARE) s.spare_pages += (len + t.page_bytes() - 1) / t.page_bytes();
    }
    return s;
}

void BM_ProgramSampleImages(benchmark::State& state) {
    u64 virtual_ps = 0, erases = 0, programs = 0;
    ImageSet set;
    NandType t = NAND_S34ML02G1;
    BoardConfig config;
    config.data_cache = state.range(0) != 0;
    state.SetLabel(config.data_cache ? "cache model on" : "cache model off");
    for (auto _ : state) {
        Board b(firmware(), config);
        set = linked(b);
        t = b.nand().type();
        RunResult r = b.run();
        if (!r.ok() || !b.result_block().all_succeeded()) {
            state.SkipWithError("the run did not program every image");
            return;
        }
        virtual_ps = r.time_ps;
        erases = programs = 0;
        for (u32 blk = 0; blk < b.nand().blocks(); ++blk) {
            erases += b.nand().erase_count(blk);
            programs += b.nand().program_count(blk);
        }
    }
    const NandTiming& tm = t.timing;
    const u64 spare_programs = set.spare_pages, main_programs = programs - spare_programs;
    const double bound_ps =
        static_cast<double>(erases * tm.block_erase + programs * (tm.page_program + tm.page_read)) +
        static_cast<double>(2 * (main_programs * t.main_size + spare_programs * t.spare_size) * tm.bus_cycle);
    report_run(state, virtual_ps, "nand_bound_s", bound_ps, set.bytes);
    state.counters["erases"] = static_cast<double>(erases);
    state.counters["programs"] = static_cast<double>(programs);
}
BENCHMARK(BM_ProgramSampleImages)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
