/*
 * Models the flash I/O controller. A NAND command or a DMA transfer start performs the whole
 * operation at once against the NandFlash chips and guest memory, logs it, and records a Pending
 * result. That result becomes visible only once the virtual clock reaches the operation's modelled
 * end. Each register access, here or on the DMA through the engine hook, first calls sync, which
 * publishes a finished operation through complete: status bits, DMA registers, read data, the
 * descriptor report word and channel 0's finish. Polled reads jump the clock to that end, and
 * writes made while an operation is pending are refused.
 */
#include "sim/devices/fio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "firmware/include/le.h"
#include "sim/devices/nand_ecc.h"

namespace sim {

namespace {

// The low four bits of a command word pick the command; the remaining bits, with NAND_CTRL bits
// 28-31 above them, form the byte address.
constexpr u32 COMMAND_CODE = 0xf;
constexpr u32 ADDR_HIGH_SHIFT = 28;  // NAND_CTRL bits 28-31: byte address bits 32-35
constexpr u32 PAGE_OP_CYCLES = 7;    // command, five address bytes, command
constexpr u32 ERASE_CYCLES = 5;      // command, three row address bytes, command
constexpr u32 READ_ID_CYCLES = 6;    // command, address, four ID bytes
constexpr u32 READ_STATUS_CYCLES = 2;
constexpr u32 RESET_CYCLES = 1;
// How many chip selects the controller drives, indexed by NAND_CTRL's CTRL_CS_WIRING field shifted
// right by two.
constexpr unsigned CE_CHIPS_OF_WIRING[4] = {1, 2, 4, 4};

std::string hex64(u64 v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

// clang-format off
const std::vector<RegDef<Fio>> Fio::map = {
    // offset          name           widths reset        read               write
    {MODE,             "MODE",        W32,   MODE_RANDOM, nullptr,           &Fio::write_setup},
    {DMA_CTRL,         "DMA_CTRL",    W32,   0,           &Fio::read_polled, &Fio::write_dma_ctrl},
    {DMA_ADDR,         "DMA_ADDR",    W32,   0,           nullptr,           &Fio::write_setup},
    {DMA_STATUS,       "DMA_STATUS",  W32,   0,           &Fio::read_polled, nullptr},
    {NAND_CTRL,        "NAND_CTRL",   W32,   0,           nullptr,           &Fio::write_setup},
    {NAND_COMMAND,     "NAND_COMMAND", W32,  0,           nullptr,           &Fio::write_command},
    {NAND_TIM0,        "NAND_TIM0",   W32,   0,           nullptr,           &Fio::write_setup},
    {NAND_TIM0 + 0x04, "NAND_TIM1",   W32,   0,           nullptr,           &Fio::write_setup},
    {NAND_TIM0 + 0x08, "NAND_TIM2",   W32,   0,           nullptr,           &Fio::write_setup},
    {NAND_TIM0 + 0x0c, "NAND_TIM3",   W32,   0,           nullptr,           &Fio::write_setup},
    {NAND_TIM0 + 0x10, "NAND_TIM4",   W32,   0,           nullptr,           &Fio::write_setup},
    {NAND_TIM0 + 0x14, "NAND_TIM5",   W32,   0,           nullptr,           &Fio::write_setup},
    {NAND_STATUS,      "NAND_STATUS", W32,   0,           nullptr,           nullptr},
    {NAND_ID,          "NAND_ID",     W32,   0,           nullptr,           nullptr, true},
    {IRQ_STATUS,       "IRQ_STATUS",  W32,   0,           &Fio::read_polled, nullptr},
};
// clang-format on

Fio::Fio(VirtualClock& clock, Bus& bus, NandFlash& flash, Dma& dma, const GuestMemory& memory, Wiring wiring)
    : RegDevice(map), clock_(clock), bus_(bus), flash_(flash), dma_(dma), memory_(memory), wiring_(std::move(wiring)) {
    // The DMA's register accesses call this sync too, so polling either device finishes the one
    // shared transfer.
    dma_.set_engine([this](bool poll) { return sync(poll); });
}

u32 Fio::read(u32 off, unsigned size, const char*& reg) {
    sync(false);
    return RegDevice::read(off, size, reg);
}

void Fio::write(u32 off, unsigned size, u32 value, const char*& reg) {
    sync(false);
    RegDevice::write(off, size, value, reg);
}

// The value is taken before the poll, so the read that moves the clock returns the busy state and
// the next read the finished one.
u32 Fio::read_polled(const RegDef<Fio>& d) {
    u32 v = stored(d);
    sync(true);
    return v;
}

// Returns true while an operation runs. With an end at 5000 ps and the clock at 3000, poll false
// only reports it and poll true moves the clock to 5000; the next call then completes it and
// returns false.
bool Fio::sync(bool poll) {
    if (!pending_) return false;
    if (clock_.now() >= pending_->end) {
        complete();
        return false;
    }
    if (poll) clock_.advance_to(pending_->end);
    return true;
}

void Fio::complete() {
    // pending_ is cleared before the results are published, so setup writes are accepted again
    // from here on.
    Pending p = std::move(*pending_);
    pending_.reset();
    set_reg(IRQ_STATUS, reg(IRQ_STATUS) | IRQ_DONE);
    if (p.id) set_reg(NAND_ID, *p.id);
    if (p.nand_status) set_reg(NAND_STATUS, *p.nand_status);
    if (!p.transfer) return;
    set_reg(DMA_STATUS, reg(DMA_STATUS) | p.status_bits);
    set_reg(DMA_CTRL, reg(DMA_CTRL) & ~DMA_CTRL_START);
    // Read data reaches guest memory only at the modelled end; program data was taken from memory
    // when the transfer started.
    if (!p.data.empty()) memory_.write(p.memory, p.data.data(), p.data.size(), "fio");
    // Descriptor transfers set REPORT_DONE in the report word by read-modify-write, keeping its
    // other bits.
    if (p.report_addr) {
        u8 w[4];
        memory_.read(p.report_addr, w, 4, "dma descriptor report");
        le32_put(w, le32_get(w) | Dma::REPORT_DONE);
        memory_.write(p.report_addr, w, 4, "dma descriptor report");
    }
    dma_.finish_ch0();
}

void Fio::refuse_if_busy(const char* what) const {
    if (pending_) throw ModelError(std::string("fio: ") + what + " while a NAND operation is still running");
}

void Fio::write_setup(const RegDef<Fio>& d, u32 v) {
    refuse_if_busy((std::string("write to ") + d.name).c_str());
    stored(d) = v;
}

void Fio::write_dma_ctrl(const RegDef<Fio>& d, u32 v) {
    refuse_if_busy("write to DMA_CTRL");
    stored(d) = v;
    // DMA_CTRL keeps its START bit until complete clears it.
    if (v & DMA_CTRL_START) run_transfer(v);
}

void Fio::write_command(const RegDef<Fio>& d, u32 v) {
    refuse_if_busy("NAND command");
    stored(d) = v;
    run_command(v);
}

// NAND_CTRL 0x30000000 with low word 0x00020000 gives byte address 0x300020000.
u64 Fio::address(u32 low) const { return u64{reg(NAND_CTRL) >> ADDR_HIGH_SHIFT} << 32 | low; }

unsigned Fio::chip_select(u64 addr, const char* what) const {
    // With chips of 2 GiB, address 0x100000000 gives chip select 2; chip selects from
    // NAND_MAX_CHIPS on are errors.
    u64 cs = addr / flash_.type().chip_bytes();
    if (cs >= NAND_MAX_CHIPS)
        throw ModelError(std::string("fio: ") + what + " at byte address " + hex64(addr) + ", beyond chip select 3");
    return static_cast<unsigned>(cs);
}

void Fio::need_chip(unsigned cs, const char* what, u32 block) const {
    // A chip select past the board's chips is an error. One that exists but is not wired or routed
    // reaches no chip through reach, and only leaves a note.
    if (cs < flash_.chips()) return;
    throw ModelError(std::string("fio: ") + what + " at block " + std::to_string(block) + " on chip select " +
                     std::to_string(cs) + ", past the last chip of the board (" + std::to_string(flash_.chips()) +
                     " chip(s), " + std::to_string(flash_.blocks()) + " blocks)");
}

NandChip* Fio::reach(unsigned cs) {
    // Chip select 0 is always reached; others must be below the wired count and routed by the
    // board wiring.
    if (cs > 0) {
        unsigned wired = CE_CHIPS_OF_WIRING[(reg(NAND_CTRL) & CTRL_CS_WIRING) >> 2];
        if (cs >= wired || !wiring_.chip_select_routed(cs)) return nullptr;
    }
    return flash_.chip(cs);
}

// The log keeps the registers as they were when the operation started.
Fio::Op Fio::start_op(OpKind kind, unsigned cs) const {
    Op op{};
    op.kind = kind;
    op.start_ps = clock_.now();
    op.cs = cs;
    op.mode = reg(MODE);
    op.nand_ctrl = reg(NAND_CTRL);
    op.dma_ctrl = reg(DMA_CTRL);
    op.ch0_ctrl = dma_.ch0_ctrl();
    op.write_enabled = flash_.write_enabled();
    return op;
}

void Fio::start(Op op, u64 duration, Pending p) {
    // The end is reckoned from the start time; the clock itself is not moved here.
    p.end = op.start_ps + duration;
    op.end_ps = p.end;
    pending_ = std::move(p);
    log_.push_back(op);
}

void Fio::run_command(u32 word) {
    const u32 code = word & COMMAND_CODE;
    const u64 addr = address(word & ~COMMAND_CODE);
    OpKind kind;
    const char* what;
    switch (code) {
        case CMD_RESET: kind = OpKind::reset, what = "RESET"; break;
        case CMD_READ_ID: kind = OpKind::read_id, what = "READ ID"; break;
        case CMD_READ_STATUS: kind = OpKind::read_status, what = "READ STATUS"; break;
        case CMD_ERASE: kind = OpKind::erase, what = "ERASE"; break;
        default:
            throw ModelError("fio: unknown NAND command " + std::to_string(code) + " (command word " + hex32(word) +
                             ")");
    }
    const NandType& type = flash_.type();
    const unsigned cs = chip_select(addr, what);
    NandChip* chip = reach(cs);
    Op op = start_op(kind, cs);
    op.chip = chip;
    Pending p{};
    u64 duration = 0;
    switch (kind) {
        case OpKind::reset:
            if (chip) chip->reset();
            // Reset always costs its bus cycles, and adds the chip's reset time only when a chip
            // answers.
            duration = cycles(RESET_CYCLES) + (chip ? type.timing.reset : 0);
            break;
        case OpKind::read_id:
            // With no chip the ID reads as 0; it reaches NAND_ID only at completion.
            p.id = op.result = chip ? chip->read_id() : 0;
            duration = cycles(READ_ID_CYCLES);
            break;
        case OpKind::read_status:
            p.nand_status = op.result = chip ? chip->status() : 0;
            duration = cycles(READ_STATUS_CYCLES);
            break;
        default: {
            // The erase address must start a block. op.block numbers blocks across chips, so block
            // 5 on chip select 1 with 1024 blocks per chip is 1029.
            u64 off = addr % type.chip_bytes();
            if (off % type.block_bytes() != 0)
                throw ModelError("fio: erase address " + hex64(addr) + " is not the start of a block");
            u32 block = static_cast<u32>(off / type.block_bytes());
            op.block = cs * type.blocks + block;
            need_chip(cs, "erase", op.block);
            // A refused erase only sets op.fail in the log; no register reports it.
            if (chip)
                op.fail = !chip->erase(block);
            else
                bus_.note("fio: erase of block " + std::to_string(op.block) + " on chip select " +
                          std::to_string(cs) + ", where no chip answers");
            duration = cycles(ERASE_CYCLES) + (chip ? type.timing.block_erase : 0);
        }
    }
    start(op, duration, std::move(p));
}

void Fio::run_transfer(u32 word) {
    const NandType& type = flash_.type();
    const bool to_flash = word & DMA_CTRL_TO_FLASH;
    const bool spare = word & DMA_CTRL_SPARE;
    const u32 count = word & DMA_CTRL_COUNT;
    const u32 area = word & (DMA_CTRL_SPARE | DMA_CTRL_MAIN);
    // Exactly one of the main and spare bits must be set.
    if (area != DMA_CTRL_SPARE && area != DMA_CTRL_MAIN)
        throw ModelError("fio: transfer word " + hex32(word) + " names neither the main nor the spare areas");
    if (!wiring_.dma_enabled())
        throw ModelError("fio: transfer started while the flash DMA is held off (0x6000b054 bits 8-9 or "
                         "0x6000a050 bits 1 and 3 set)");
    // The spare bit of NAND_CTRL must agree with the transfer word.
    if (((reg(NAND_CTRL) & CTRL_SPARE) != 0) != spare)
        throw ModelError("fio: NAND_CTRL " + hex32(reg(NAND_CTRL)) + (spare ? " lacks" : " has") +
                         " the spare-area bit for a " + (spare ? "spare" : "main") + "-area transfer");

    // The flash side: whole pages (or spare areas) of one block.
    u64 addr = address(reg(DMA_ADDR));
    unsigned cs = chip_select(addr, "transfer");
    u64 off = addr % type.chip_bytes();
    // Even a spare transfer names its page by an address aligned to the main-area size.
    if (off % type.main_size != 0)
        throw ModelError("fio: transfer address " + hex32(reg(DMA_ADDR)) + " is not page aligned");
    const u32 unit = spare ? type.spare_size : type.main_size;
    // With 2048-byte pages, a count of 6144 moves 3 pages; for spare transfers the unit is the
    // spare size.
    if (count == 0 || count % unit != 0)
        throw ModelError("fio: transfer count " + std::to_string(count) + " is not a whole number of " +
                         std::to_string(unit) + "-byte " + (spare ? "spare areas" : "pages"));
    const u32 npages = count / unit;
    const u32 block = static_cast<u32>(off / type.block_bytes());
    // The page within the block; the transfer may not run past the block's last page.
    const u32 page = static_cast<u32>(off / type.main_size % type.pages_per_block);
    if (page + npages > type.pages_per_block)
        throw ModelError("fio: transfer of " + std::to_string(npages) + " pages from page " + std::to_string(page) +
                         " of block " + std::to_string(cs * type.blocks + block) + " crosses the block end");

    // The DMA side: channel 0 armed in the mode and direction of the transfer.
    const u32 ch0 = dma_.ch0_ctrl();
    if (!(ch0 & Dma::CTRL_ENABLE))
        throw ModelError("fio: transfer started with DMA channel 0 not armed (CH0_CTRL " + hex32(ch0) + ")");
    u32 src, dst;
    Op op = start_op(spare ? (to_flash ? OpKind::spare_program : OpKind::spare_read)
                           : (to_flash ? OpKind::program : OpKind::read),
                     cs);
    Pending p{};
    p.transfer = true;
    // Page transfers use register mode (count, SRC and DST of channel 0); spare transfers use one
    // descriptor read from guest memory.
    if (!spare) {
        if (ch0 & Dma::CTRL_DESC_MODE)
            throw ModelError("fio: page transfer with DMA channel 0 in descriptor mode");
        if ((ch0 & Dma::CTRL_COUNT) != count)
            throw ModelError("fio: mismatched counts: the controller moves " + std::to_string(count) +
                             " bytes, DMA channel 0 " + std::to_string(ch0 & Dma::CTRL_COUNT));
        u32 dir = ch0 & (Dma::CTRL_TO_MEMORY | Dma::CTRL_FROM_MEMORY);
        if (dir != (to_flash ? Dma::CTRL_FROM_MEMORY : Dma::CTRL_TO_MEMORY))
            throw ModelError("fio: DMA channel 0 direction (CH0_CTRL " + hex32(ch0) + ") does not match a " +
                             (to_flash ? "program" : "read"));
        src = dma_.ch0_src();
        dst = dma_.ch0_dst();
    } else {
        if (!(ch0 & Dma::CTRL_DESC_MODE))
            throw ModelError("fio: spare transfer with DMA channel 0 not in descriptor mode");
        u8 raw[sizeof(DmaDescriptor)];
        memory_.read(dma_.ch0_desc(), raw, sizeof raw, "dma descriptor");
        DmaDescriptor desc{};
        desc.src = le32_get(raw + offsetof(DmaDescriptor, src));
        desc.dst = le32_get(raw + offsetof(DmaDescriptor, dst));
        desc.next = le32_get(raw + offsetof(DmaDescriptor, next));
        desc.report_addr = le32_get(raw + offsetof(DmaDescriptor, report_addr));
        desc.count = le32_get(raw + offsetof(DmaDescriptor, count));
        desc.attr = le32_get(raw + offsetof(DmaDescriptor, attr));
        if (desc.next != 0)
            throw ModelError("dma: descriptor chain (next " + hex32(desc.next) + "): only single descriptors occur");
        if (desc.count != count)
            throw ModelError("fio: mismatched counts: the controller moves " + std::to_string(count) +
                             " bytes, the DMA descriptor " + std::to_string(desc.count));
        u32 dir = desc.attr & (Dma::ATTR_FROM_MEMORY | Dma::ATTR_TO_MEMORY);
        if (dir != (to_flash ? Dma::ATTR_FROM_MEMORY : Dma::ATTR_TO_MEMORY))
            throw ModelError("dma: descriptor attr " + hex32(desc.attr) + " does not match a spare " +
                             (to_flash ? "program" : "read"));
        // The report word is checked now, before any flash work.
        memory_.check(desc.report_addr, 4, "dma descriptor report");
        src = desc.src;
        dst = desc.dst;
        p.report_addr = desc.report_addr;
        op.desc_count = desc.count;
        op.desc_attr = desc.attr;
    }
    // The flash end of the DMA must be the data port; the other end is the memory buffer.
    if ((to_flash ? dst : src) != DATA_PORT)
        throw ModelError(std::string("fio: DMA ") + (to_flash ? "destination " : "source ") +
                         hex32(to_flash ? dst : src) + " is not the flash data port " + hex32(DATA_PORT));
    const u32 mem = to_flash ? src : dst;
    memory_.check(mem, count, "fio");

    // Each refusal above comes before any chip is touched or the log is written.
    need_chip(cs, "transfer", cs * type.blocks + block);
    NandChip* chip = reach(cs);
    op.chip = chip;
    op.block = cs * type.blocks + block;
    op.page = page;
    op.npages = npages;
    op.memory = mem;
    if (!chip)
        bus_.note("fio: transfer at block " + std::to_string(op.block) + " on chip select " + std::to_string(cs) +
                  ", where no chip answers");

    const NandTiming& t = type.timing;
    // ECC codes are made only for main-area programs and checked only for main-area reads, each
    // only when NAND_CTRL asks.
    const bool ecc_gen = !spare && to_flash && (reg(NAND_CTRL) & CTRL_ECC_GEN);
    const bool ecc_check = !spare && !to_flash && (reg(NAND_CTRL) & CTRL_ECC_CHECK);
    const u32 chunks = type.main_size / ECC_CHUNK;
    std::vector<u8> data(count, 0);
    if (to_flash) memory_.read(mem, data.data(), count, "fio");
    std::vector<u8> page_spare(type.spare_size);
    u32 status = DMA_STATUS_DONE;
    u64 duration = 0;
    u32 moved = 0;  // pages whose data reached the other side
    for (u32 i = 0; i < npages; ++i) {
        u32 pg = page + i;
        // A DMA fault stops the transfer at this page. Earlier pages are done, the status gains
        // ERROR, and a read returns only the pages before it.
        if (const NandFault* f = flash_.faults().find(NandFaultKind::dma, op.block, pg,
                                                      spare ? NandArea::spare : NandArea::main, !to_flash)) {
            flash_.fire(*f);
            status |= DMA_STATUS_ERROR;
            break;
        }
        u8* unit_data = data.data() + u64{i} * unit;
        // With ECC the bus carries the spare area too: 2048-byte pages with 64-byte spares cost
        // cycles(7 + 2112) per page, plus the chip's page time.
        u64 bus_bytes = unit + ((ecc_gen || ecc_check) ? type.spare_size : 0);
        duration += cycles(PAGE_OP_CYCLES + bus_bytes) + (chip ? (to_flash ? t.page_program : t.page_read) : 0);
        if (to_flash) {
            // With no chip, a program counts as moved but stores nothing.
            if (!chip) {
                ++moved;
                continue;
            }
            const u8* spare_in = spare ? unit_data : nullptr;
            if (ecc_gen) {
                // Spare bytes outside the ECC positions are written as 0xff. Without ECC, a main
                // program passes no spare and a spare program passes the unit itself as the spare.
                std::fill(page_spare.begin(), page_spare.end(), 0xff);
                for (u32 c = 0; c < chunks; ++c) {
                    auto code = nand_ecc_code(unit_data + c * ECC_CHUNK);
                    std::memcpy(page_spare.data() + nand_ecc_spare_pos(type.main_size, c), code.data(), code.size());
                }
                spare_in = page_spare.data();
            }
            // A refused program stops the loop and marks the log; DMA_STATUS still reports only
            // DONE.
            if (!chip->program(block, pg, spare ? nullptr : unit_data, spare_in)) {
                op.fail = true;
                break;
            }
        } else if (chip) {
            if (spare) {
                chip->read(block, pg, nullptr, unit_data);
            } else {
                chip->read(block, pg, unit_data, ecc_check ? page_spare.data() : nullptr);
                // Any chunk whose code differs sets the ECC bit; the data is passed on
                // uncorrected.
                for (u32 c = 0; ecc_check && c < chunks; ++c) {
                    auto code = nand_ecc_code(unit_data + c * ECC_CHUNK);
                    if (std::memcmp(code.data(), page_spare.data() + nand_ecc_spare_pos(type.main_size, c),
                                    code.size()) != 0)
                        status |= DMA_STATUS_ECC;
                }
                if (const NandFault* f = flash_.faults().find(NandFaultKind::ecc_event, op.block, pg)) {
                    flash_.fire(*f);
                    status |= DMA_STATUS_ECC;
                }
            }
        } else if (ecc_check) {
            status |= DMA_STATUS_ECC;  // zero data against zero stored codes
        }
        ++moved;
    }
    if (!to_flash) {
        // A fault at page 2 of 4 leaves 2 pages, so only those are written to memory at
        // completion.
        data.resize(u64{moved} * unit);
        p.memory = mem;
        p.data = std::move(data);
    }
    // The status reaches DMA_STATUS at completion; op.result keeps it in the log.
    p.status_bits = op.result = status;
    start(op, duration, std::move(p));
}

}  // namespace sim
