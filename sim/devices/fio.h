// Fio: the flash I/O controller at 0x60001000, with the NAND chips behind it (NandFlash) and DMA channel 0 of
// the system DMA controller (Dma) moving the data. Every register is a 32-bit word; other widths and offsets are
// model errors.
//
//   0x000 MODE          plain; power-on 0x2 (bit 1: random mode). Not decoded: the value is kept in the log
//   0x080 DMA_CTRL      a write with bit 31 set starts a transfer; any other write only stores the word (the SD
//                       host's read-modify-write of bits 28-29, the idle word 0x00800000). Bit 30: memory to
//                       flash; bit 24: spare areas, bits 25-26 (both): main areas; bits 0-22: byte count. Bit 31
//                       reads set while the transfer runs and clear after it
//   0x084 DMA_ADDR      flash byte address of a transfer: page aligned
//   0x08c DMA_STATUS    set when a transfer ends: bit 24 finished (every transfer, failed ones too), bit 25
//                       transfer error, bit 26 ECC event; cleared by writing 0. An erase sets nothing here
//   0x120 NAND_CTRL     plain. Decoded: bits 2-3 chip-select wiring (0: chip select 0 only, 4: 0-1, 8: 0-3),
//                       bit 17 generate ECC on a main-area program, bit 19 check ECC on a main-area read, bit 27
//                       spare-area transfer (must agree with DMA_CTRL), bits 28-31 byte address bits 32-35
//   0x124 NAND_COMMAND  a write runs a command: bits 0-3 the code, the rest the byte address (with NAND_CTRL bits
//                       28-31 above bit 31), which selects the chip (address / chip size):
//                       2 RESET, 9 ERASE (address: page 0 of the block), 10 READ ID, 12 READ STATUS
//   0x128..0x13c TIM0-5 plain
//   0x140 NAND_STATUS   READ STATUS loads it with the addressed chip's status (0x40 | 0x20 | 0x80 when the
//                       write-enable line is high | bit 0 FAIL of the last erase or program); writable
//   0x144 NAND_ID       READ ID loads it: maker 31-24, device 23-16, third 15-8, fourth 7-0 (read only)
//   0x150 IRQ_STATUS    bit 0 set when any command or transfer ends, failed ones too; cleared by writing 0
//
// Timing: a command or transfer ends at its modelled time on the virtual clock (array times and 25 ns per bus
// byte, from the chip's datasheet), and then everything it changes changes at once: IRQ_STATUS bit 0, DMA_STATUS,
// DMA_CTRL bit 31, NAND_ID / NAND_STATUS, the DMA channel's bit 31 and interrupt status, the descriptor's
// report bit, and the data a read delivers into memory. A read of IRQ_STATUS, DMA_STATUS or DMA_CTRL (or of the
// DMA channel's CTRL or IRQ_STATUS) while it runs returns the running state and moves the clock to the end, so
// the next poll sees it finished. A new command or transfer, or a write to MODE, DMA_CTRL, DMA_ADDR, NAND_CTRL or
// a timing register, while one runs is a model error.
//
// Transfers: page transfers need DMA channel 0 armed in register mode (CTRL bit 31, count equal to the
// controller's, bit 28 memory to flash or bit 29 flash to memory matching DMA_CTRL bit 30, the flash side at the
// data port 0x60000000); spare transfers need it armed in descriptor mode (0xc0000000) with a single descriptor
// (next 0) whose count equals the controller's and whose attr direction (bit 22 / bit 23) matches. Spare areas
// move packed, spare_size bytes per page, without ECC. A main-area program with ECC generation ANDs the stored
// code of each 512-byte chunk into the spare ECC bytes (sim/devices/nand_ecc.h); a read with ECC check compares
// them and sets bit 26 on any difference; an ecc-event fault sets it on every page read of its page, checked
// or not. The data is never corrected.
//
// Refused as model errors: an unknown command; an address beyond chip select 3; an erase or transfer on a chip
// select past the board's last chip (a block past the device); an erase address that is not the start of a
// block; a transfer count that is 0, not whole pages or spare areas, or differs from the DMA channel's or
// descriptor's; a transfer address not page aligned; a transfer across a block end; a transfer while the flash
// DMA is held off (0x6000b054 bits 8-9 or 0x6000a050 bits 1 and 3 set: enable_fio_dma clears them); DMA memory
// outside DRAM; and, from the chips, erase or program with the write-enable line (GPIO 39) not driven high, an
// erase of a factory-bad block, and more partial programs of a page than the part allows.
//
// Chip selects: chip select 0 always reaches its chip; 1-3 only when the wiring bits include it, bit 2 of
// 0x6000b04c is set and its pin (GPIO 47, 52, 53) is in its hardware function. A chip select with no chip
// behind it (or not reached) answers RESET, READ ID and READ STATUS as a floating bus of 0x00 (READ ID 0,
// status 0), so the chip selects can be probed; erase and transfers on a chip that is there but not reached
// change nothing and read 0x00 (noted in the trace). READ STATUS reads the chip its address selects.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "sim/bus.h"
#include "sim/devices/dma.h"
#include "sim/devices/guest_memory.h"
#include "sim/devices/nand_chip.h"

namespace sim {

class Fio : public RegDevice<Fio> {
public:
    static constexpr u32 BASE = 0x60001000;
    static constexpr u32 DATA_PORT = 0x60000000;
    static constexpr u32 MODE = 0x000, DMA_CTRL = 0x080, DMA_ADDR = 0x084, DMA_STATUS = 0x08c, NAND_CTRL = 0x120,
                         NAND_COMMAND = 0x124, NAND_TIM0 = 0x128, NAND_STATUS = 0x140, NAND_ID = 0x144,
                         IRQ_STATUS = 0x150;
    static constexpr u32 MODE_RANDOM = 0x2;
    static constexpr u32 DMA_CTRL_START = 1u << 31, DMA_CTRL_TO_FLASH = 1u << 30, DMA_CTRL_SPARE = 1u << 24,
                         DMA_CTRL_MAIN = 3u << 25, DMA_CTRL_COUNT = 0x007fffff;
    static constexpr u32 DMA_STATUS_DONE = 1u << 24, DMA_STATUS_ERROR = 1u << 25, DMA_STATUS_ECC = 1u << 26;
    static constexpr u32 CTRL_CS_WIRING = 0xc, CTRL_ECC_GEN = 1u << 17, CTRL_ECC_CHECK = 1u << 19,
                         CTRL_SPARE = 1u << 27;
    static constexpr u32 CMD_RESET = 2, CMD_ERASE = 9, CMD_READ_ID = 10, CMD_READ_STATUS = 12;
    static constexpr u32 IRQ_DONE = 1u << 0;

    // What the controller sees of the rest of the board.
    struct Wiring {
        std::function<bool(unsigned cs)> chip_select_routed;  // 1-3: enable bit set and the pin given to the controller
        std::function<bool()> dma_enabled;                    // the flash DMA is not held off
    };

    Fio(VirtualClock& clock, Bus& bus, NandFlash& flash, Dma& dma, const GuestMemory& memory, Wiring wiring);
    const char* name() const override { return "fio"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

    u32 read(u32 off, unsigned size, const char*& reg) override;
    void write(u32 off, unsigned size, u32 value, const char*& reg) override;

    // The command log: one entry per command or transfer, as started.
    enum class OpKind { reset, read_id, read_status, erase, program, read, spare_program, spare_read };
    struct Op {
        OpKind kind;
        u64 start_ps, end_ps;
        unsigned cs;
        bool chip;           // a chip answered on that chip select
        u32 block, page;     // block across the chips (erase and transfers)
        u32 npages;          // transfers
        u32 mode, nand_ctrl, dma_ctrl, ch0_ctrl;  // MODE, NAND_CTRL, DMA_CTRL, DMA channel 0 CTRL at the start
        u32 desc_count, desc_attr;                // spare transfers
        u32 memory;          // memory side of a transfer
        bool write_enabled;  // the write-enable line at the start
        u32 result;          // READ ID word, READ STATUS byte, or the DMA_STATUS bits a transfer sets
        bool fail;           // an erase or program that the chip failed
    };
    const std::vector<Op>& log() const { return log_; }
    void clear_log() { log_.clear(); }

    // A command or transfer has started and not yet been seen to end.
    bool busy() const { return pending_.has_value(); }

private:
    static const std::vector<RegDef<Fio>> map;

    struct Pending {
        u64 end;
        bool transfer;
        u32 status_bits;
        std::optional<u32> id, nand_status;
        u32 memory;
        std::vector<u8> data;  // bytes a read delivers into memory at `memory`
        u32 report_addr;       // descriptor report word to mark, 0 for none
    };

    u32 read_polled(const RegDef<Fio>& d);
    void write_setup(const RegDef<Fio>& d, u32 v);
    void write_dma_ctrl(const RegDef<Fio>& d, u32 v);
    void write_command(const RegDef<Fio>& d, u32 v);

    bool sync(bool poll);
    void complete();
    void refuse_if_busy(const char* what) const;
    u64 address(u32 low) const;
    unsigned chip_select(u64 addr, const char* what) const;
    NandChip* reach(unsigned cs);
    // Erase and transfers never address a chip select past the board's last chip.
    void need_chip(unsigned cs, const char* what, u32 block) const;
    Op start_op(OpKind kind, unsigned cs) const;
    void start(Op op, u64 duration, Pending p);
    void run_command(u32 word);
    void run_transfer(u32 word);
    u64 cycles(u64 n) const { return n * flash_.type().timing.bus_cycle; }

    VirtualClock& clock_;
    Bus& bus_;
    NandFlash& flash_;
    Dma& dma_;
    const GuestMemory& memory_;
    Wiring wiring_;
    std::optional<Pending> pending_;
    std::vector<Op> log_;
};

}  // namespace sim
