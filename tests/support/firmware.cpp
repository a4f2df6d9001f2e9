/*
 * Loads the default programmer image and builds boards from it, some already started up to main.
 * It can also make a 32-bit store come from the emulated CPU itself, and can run the simulator
 * binary for its exit status.
 */
#include "tests/support/firmware.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

namespace test {

const sim::Image& firmware() {
    // A function-local static, so the ELF is loaded on the first call only.
    static const sim::Image image = sim::load_image(RAMWRIGHT_ELF);
    return image;
}

std::unique_ptr<sim::Board> make_board(sim::BoardConfig config) {
    return std::make_unique<sim::Board>(firmware(), config);
}

std::unique_ptr<sim::Board> booted_board(sim::BoardConfig config) {
    auto b = make_board(config);
    sim::RunResult r = b->boot();
    if (!r.ok()) throw std::runtime_error("start-up did not reach main: " + r.detail);
    return b;
}

void cpu_store32(sim::Board& b, sim::u32 addr, sim::u32 value) {
    constexpr sim::u32 STR_R1_R0 = 0xe5801000, BX_LR = 0xe12fff1e;
    sim::RunResult r = b.call_at(b.put_code({STR_R1_R0, BX_LR}), {addr, value});
    ASSERT_TRUE(r.ok()) << r.detail;
}

int sim_exit(const std::string& args) {
    std::string cmd = std::string(RAMWRIGHT_SIM) + " " + args + " " + RAMWRIGHT_ELF + " >/dev/null 2>&1";
    int r = std::system(cmd.c_str());
    // A command ended by a signal, with no normal exit, gives -1.
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

}  // namespace test
