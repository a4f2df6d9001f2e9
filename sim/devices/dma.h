// Dma: the system DMA controller at 0x60012000. Only channel 0 is modelled, the channel that serves the flash
// I/O controller: the channel is armed by a control word with bit 31 set and moves data only when the flash
// controller starts a transfer (Fio); it stays busy (bit 31 set) until that transfer's modelled end.
//
//   0x300 CH0_CTRL    bit 31 enable/busy, bit 30 descriptor mode, bit 29 device to memory, bit 28 memory to
//                     device, bits 0-22 byte count (register mode); 0xc0000000 alone arms descriptor mode
//   0x304 CH0_SRC     source address (register mode)
//   0x308 CH0_DST     destination address (register mode)
//   0x30c CH0_STATUS  channel status: plain, written 0 by the driver
//   0x380 CH0_DESC    address of the descriptor (descriptor mode)
//   0x3f0 IRQ_STATUS  bit 0: channel 0 finished; cleared by writing 0
// Descriptor (48 bytes, little-endian words in DRAM): src, dst, next (0: the only one), report_addr, count, attr
// (bit 22 memory to device, bit 23 device to memory); when it finishes the engine sets bit 22 of the word at
// report_addr.
//
// A read of CH0_CTRL or IRQ_STATUS while a transfer runs moves the virtual clock to its end; the next read sees
// the channel finished. Writes to CH0_CTRL, SRC, DST or DESC while it runs are refused.
#pragma once

#include <cstddef>
#include <functional>

#include "sim/bus.h"

namespace sim {

struct DmaDescriptor {
    u32 src;
    u32 dst;
    u32 next;
    u32 report_addr;
    u32 count;
    u32 attr;
    u32 unused0[2];
    u32 report;
    u32 unused1[3];
};
static_assert(sizeof(DmaDescriptor) == 48);
static_assert(offsetof(DmaDescriptor, next) == 0x08 && offsetof(DmaDescriptor, count) == 0x10 &&
              offsetof(DmaDescriptor, attr) == 0x14 && offsetof(DmaDescriptor, report) == 0x20);

class Dma : public RegDevice<Dma> {
public:
    static constexpr u32 BASE = 0x60012000;
    static constexpr u32 CH0_CTRL = 0x300, CH0_SRC = 0x304, CH0_DST = 0x308, CH0_STATUS = 0x30c,
                         CH0_DESC = 0x380, IRQ_STATUS = 0x3f0;
    static constexpr u32 CTRL_ENABLE = 1u << 31, CTRL_DESC_MODE = 1u << 30, CTRL_TO_MEMORY = 1u << 29,
                         CTRL_FROM_MEMORY = 1u << 28, CTRL_COUNT = 0x007fffff;
    static constexpr u32 IRQ_CH0 = 1u << 0;
    static constexpr u32 ATTR_FROM_MEMORY = 1u << 22, ATTR_TO_MEMORY = 1u << 23;
    static constexpr u32 REPORT_DONE = 1u << 22;

    Dma();
    const char* name() const override { return "dma"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

    // The engine behind channel 0: `sync(poll)` brings a finished transfer up to date, moves the clock to the
    // end of a running one when `poll` is set, and says whether one still runs.
    void set_engine(std::function<bool(bool poll)> sync) { sync_ = std::move(sync); }

    // Channel 0 as the flash controller sees it when it starts a transfer.
    u32 ch0_ctrl() const { return reg(CH0_CTRL); }
    u32 ch0_src() const { return reg(CH0_SRC); }
    u32 ch0_dst() const { return reg(CH0_DST); }
    u32 ch0_desc() const { return reg(CH0_DESC); }
    // The transfer ended: the channel is idle and reports it.
    void finish_ch0();

    u32 read(u32 off, unsigned size, const char*& reg) override;
    void write(u32 off, unsigned size, u32 value, const char*& reg) override;

private:
    static const std::vector<RegDef<Dma>> map;
    u32 read_polled(const RegDef<Dma>& d);
    void write_channel(const RegDef<Dma>& d, u32 v);

    std::function<bool(bool)> sync_;
};

}  // namespace sim
