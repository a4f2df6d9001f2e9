#include "tests/support/firmware.h"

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

}  // namespace test
