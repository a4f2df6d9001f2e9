#include "tests/support/firmware.h"

#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

namespace test {

const sim::Image& firmware() {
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

int sim_exit(const std::string& args) {
    std::string cmd = std::string(RAMWRIGHT_SIM) + " " + args + " " + RAMWRIGHT_ELF + " >/dev/null 2>&1";
    int r = std::system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

}  // namespace test
