// The whole programming run of the sd image set on a board that boots from a fresh 4 GiB SDHC card on SD host 0.
// Reported per run:
//   virtual_s          virtual time of the run, from the first instruction to the breakpoint after main
//   card_bound_s       the card's own transfer time for the same data: every data block the host moved (image
//                      writes and read-backs, partition table reads and writes, the initialisation's test reads),
//                      each at the card clock and bus width of its transfer, with its start, CRC and end bits
//                      (commands, busy and the CPU are left out, so this is a lower bound)
//   virtual_per_bound  virtual_s / card_bound_s
//   sectors_written, sectors_read   data blocks the host moved each way
//   programmed_MiB     image bytes programmed (img_len of every image after the boot strap)
//   host_s_per_MiB     host seconds per programmed MiB
#include <benchmark/benchmark.h>

#include "bench/run_counters.h"
#include "sim/board.h"
#include "sim/image.h"
#include "sim/payload.h"

namespace {

using namespace sim;

const Image& sd_firmware() {
    static const Image image = load_image(std::string(RAMWRIGHT_FIRMWARE_DIR) + "/variants/sd/ramwright.elf");
    return image;
}

u64 programmed_bytes(const Board& b) {
    u64 bytes = 0;
    for (const auto& [id, img] : linked_images(b))
        if (id != 0) bytes += img.img_len();  // the boot strap is not written on a sector-media boot
    return bytes;
}

// Card clock cycles of one 512-byte block on a bus of `width` lines: start bit, data, CRC-16, end bit.
constexpr u64 block_cycles(unsigned width) { return 1 + 512 * 8 / width + 16 + 1; }

unsigned width_of(u8 host_control) { return host_control & 0x8 ? 8 : host_control & 0x2 ? 4 : 1; }

void BM_ProgramSdCard(benchmark::State& state) {
    u64 virtual_ps = 0, written = 0, read = 0, bytes = 0;
    double bound_ps = 0;
    for (auto _ : state) {
        BoardConfig c;
        c.boot = BootDevice::sd;
        Board b(sd_firmware(), c);
        bytes = programmed_bytes(b);
        RunResult r = b.run();
        if (!r.ok() || !b.result_block().all_succeeded()) {
            state.SkipWithError("the run did not program every image");
            return;
        }
        virtual_ps = r.time_ps;
        written = read = 0;
        bound_ps = 0;
        for (const SdHost::Command& cmd : b.sd_host(0).log()) {
            if (!cmd.data || !cmd.completed || cmd.card_clock_hz == 0) continue;
            (cmd.write ? written : read) += cmd.blocks;
            bound_ps += static_cast<double>(cmd.blocks * block_cycles(width_of(cmd.host_control))) * PS_PER_S /
                        static_cast<double>(cmd.card_clock_hz);
        }
    }
    report_run(state, virtual_ps, "card_bound_s", bound_ps, bytes);
    state.counters["sectors_written"] = static_cast<double>(written);
    state.counters["sectors_read"] = static_cast<double>(read);
}
BENCHMARK(BM_ProgramSdCard)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
