/*
 * Keeps channel 0's registers and leaves all timing to the engine given by set_engine. Each access
 * first lets the engine bring a finished transfer up to date. Reads of CH0_CTRL and IRQ_STATUS
 * also let it move the clock to a running transfer's end. Writes to CH0_CTRL, SRC, DST or DESC are
 * refused while one runs, and finish_ch0 marks a transfer's end.
 */
#include "sim/devices/dma.h"

namespace sim {

// clang-format off
const std::vector<RegDef<Dma>> Dma::map = {
    // offset    name          widths reset read               write
    {CH0_CTRL,   "CH0_CTRL",   W32,   0,    &Dma::read_polled, &Dma::write_channel},
    {CH0_SRC,    "CH0_SRC",    W32,   0,    nullptr,           &Dma::write_channel},
    {CH0_DST,    "CH0_DST",    W32,   0,    nullptr,           &Dma::write_channel},
    {CH0_STATUS, "CH0_STATUS", W32,   0,    nullptr,           nullptr},
    {CH0_DESC,   "CH0_DESC",   W32,   0,    nullptr,           &Dma::write_channel},
    {IRQ_STATUS, "IRQ_STATUS", W32,   0,    &Dma::read_polled, nullptr},
};
// clang-format on

Dma::Dma() : RegDevice(map) {}

u32 Dma::read(u32 off, unsigned size, const char*& reg) {
    if (sync_) sync_(false);
    return RegDevice::read(off, size, reg);
}

void Dma::write(u32 off, unsigned size, u32 value, const char*& reg) {
    if (sync_) sync_(false);
    RegDevice::write(off, size, value, reg);
}

u32 Dma::read_polled(const RegDef<Dma>& d) {
    // The value is taken before the poll, so the read that moves the clock still returns busy.
    u32 v = stored(d);
    if (sync_) sync_(true);
    return v;
}

void Dma::write_channel(const RegDef<Dma>& d, u32 v) {
    if (sync_ && sync_(false))
        throw ModelError(std::string("dma: write to ") + d.name + " while channel 0 is transferring");
    stored(d) = v;
}

void Dma::finish_ch0() {
    set_reg(CH0_CTRL, reg(CH0_CTRL) & ~CTRL_ENABLE);
    set_reg(IRQ_STATUS, reg(IRQ_STATUS) | IRQ_CH0);
}

}  // namespace sim
