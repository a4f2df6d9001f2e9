#include "sim/board.h"

#include <sstream>

#include "firmware/include/le.h"

namespace sim {

namespace {

constexpr u32 MMIO_BASE = 0x60000000;
constexpr u32 MMIO_SIZE = 0x20000000;
// Unicorn 2.0.x looks a region up by the virtual address before translating it, so the high vector page
// (virtual 0xffff0000, physical 0xc0000000) needs a region at its virtual address for the access to proceed
// to the translation; the region itself is never reached while the MMU is on.
constexpr u32 VECTOR_PAGE = 0xffff0000;
constexpr u32 POISON_END = 0xc0e20000;  // the zero buffer of the sector layer ends here
constexpr u32 HOST_WORD_RESULT = IMAGE_BASE + 0x40;
// NAND wiring: write-enable, the chip-select pins of chip selects 1-3, and the system control bits that hold the
// flash DMA off.
constexpr u32 NAND_WE_GPIO = 39;
constexpr u32 NAND_CE_GPIO[NAND_MAX_CHIPS] = {0, 47, 52, 53};
constexpr u32 NAND_CS_ENABLE_BIT = 0x4;
constexpr u32 FLASH_DMA_A_OFF = 0x300, FLASH_DMA_B_OFF = 0xa;
// The flash I/O controller's DMA_CTRL bits that give its DMA path to the SD hosts.
constexpr u32 SD_DMA_PATH = 0x30000000;
// SPI wiring: the chip-select pin of each of the SSI's chip selects; the SSI clock is the APB clock over the
// reset and clock controller's SSI divider (0: no clock).
constexpr u32 SPI_CS_GPIO[Ssi::CHIP_SELECTS] = {5, 6, 48, 49, 88, 89, 90, 91};
constexpr u32 RCT_DIV_SSI = 0x03c;

// The strapping word the chip reads for each boot device.
u32 strapping_of(BootDevice boot) {
    switch (boot) {
        case BootDevice::nand: return Rct::STRAP_NAND;
        case BootDevice::sd: return Rct::STRAP_SD;
        case BootDevice::spi: return Rct::STRAP_SPI;
        case BootDevice::none: return Rct::STRAP_NONE;
    }
    return Rct::STRAP_NONE;
}

std::string fmt_seconds(u64 ps) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f s", ps / 1e12);
    return b;
}

constexpr u32 HEAD = 0x60;

// The fewest bytes the image's head says the host loads, or 0 when the head does not tell. The first word is
// the reset vector, `ldr pc, [pc, #imm]`, which reads the start-up code's literal pool (run_once.S); eight words
// before that word the pool holds __bss_start, the first 32-byte boundary at or past the end of the loaded bytes,
// whose last word is 4-byte aligned. A pool that is not there in that shape (another program's head) tells
// nothing.
u32 length_from_head(const Image& img) {
    constexpr u32 LDR_PC_IMM = 0xe59ff000, POOL_BSS_START = 8 * 4, BSS_ALIGN = 32;
    const u32 vector = *img.word(IMAGE_BASE);
    if ((vector & 0xfffff000) != LDR_PC_IMM) return 0;
    const u32 pool = IMAGE_BASE + 8 + (vector & 0xfff);
    if (pool < IMAGE_BASE + HEAD + POOL_BSS_START) return 0;
    const std::optional<u32> reset = img.word(pool), bss_start = img.word(pool - POOL_BSS_START);
    if (!reset || !bss_start) return pool + 4 - IMAGE_BASE;  // the pool itself is cut off
    if (*reset != IMAGE_BASE + HEAD || *bss_start % BSS_ALIGN || *bss_start <= pool ||
        *bss_start - DRAM_BASE > DRAM_SIZE)
        return 0;
    return *bss_start - IMAGE_BASE - (BSS_ALIGN - 4);
}

}  // namespace

void check_programmer_image(const Image& img) {
    constexpr u32 RESULT_WORD = 0x40, COMMAND_WORD = 0x50;
    if (img.entry != IMAGE_BASE)
        throw ImageError(img.path + ": starts at " + hex32(img.entry) + ", not at the image base " + hex32(IMAGE_BASE));
    const Segment* first = nullptr;
    for (const Segment& s : img.segments)
        if (s.addr == IMAGE_BASE) first = &s;
    if (!first || first->bytes.size() < HEAD)
        throw ImageError(img.path + ": not a programmer image: shorter than its 0x60-byte head");
    for (u32 off : {RESULT_WORD, COMMAND_WORD}) {
        u32 w = *img.word(IMAGE_BASE + off);
        if (w < DRAM_BASE || w - DRAM_BASE > DRAM_SIZE - RESULT_BLOCK_SIZE)
            throw ImageError(img.path + ": not a programmer image: its host word at +0x" + (off == RESULT_WORD ? "40" : "50") +
                             " is " + hex32(w) + ", not an address in DRAM");
    }
    const u32 loaded = img.end_of_loaded - IMAGE_BASE;
    if (const u32 length = length_from_head(img); loaded < length)
        throw ImageError(img.path + ": cut short: the image holds " + std::to_string(loaded) +
                         " bytes, but its head says it has at least " + std::to_string(length));
}


const char* run_end_name(RunEnd e) {
    switch (e) {
        case RunEnd::returned: return "returned";
        case RunEnd::crash: return "crash";
        case RunEnd::hang: return "hang";
        case RunEnd::time_limit: return "time limit reached";
        case RunEnd::model_error: return "model error";
    }
    return "?";
}

CallFailed::CallFailed(RunResult r)
    : std::runtime_error(std::string(run_end_name(r.end)) + ": " + r.detail), result(std::move(r)) {}

Cpu Board::make_cpu(bool probe_first) {
    Cpu cpu(probe_first);
    cpu.map_ram(DRAM_BASE, DRAM_SIZE);
    cpu.map_ram(VECTOR_PAGE, 0x1000);
    cpu.map_mmio(MMIO_BASE, MMIO_SIZE);
    return cpu;
}

Board::Board(const Image& image, BoardConfig config) : Board(image, std::move(config), make_cpu()) {}

Board::Board(const Image& image, BoardConfig config, Cpu cpu)
    : image_(image),
      config_(config),
      clock_(216000000),
      bus_(clock_),
      cpu_(std::move(cpu)),
      rct_(clock_, strapping_of(config.boot)),
      uart_(clock_, [this] { return rct_.uart_hz(); }),
      vic0_(0, Vic::VIC0_BASE),
      vic1_(1, Vic::VIC1_BASE),
      timers_(clock_, [this] { return rct_.apb_hz(); }),
      dcache_(DRAM_BASE, DRAM_SIZE,
              [this](u32 pa) {
                  u32 w = 0;
                  if (pa >= DRAM_BASE && pa - DRAM_BASE <= DRAM_SIZE - 4) read(pa, &w, 4);
                  return w;
              }),
      dram_(DRAM_BASE, DRAM_SIZE, [this](u32 a, void* d, size_t n) { read(a, d, n); },
            [this](u32 a, const void* d, size_t n) { write(a, d, n); }, dcache_),
      nand_(config_.nand, [this] { return gpio_.driven_high(NAND_WE_GPIO); },
            [this](const std::string& what) { bus_.note(what); }),
      fio_(clock_, bus_, nand_, dma_, dram_,
           {[this](unsigned cs) {
                return (sysctl_b_.reg(SysCtlB::NAND_CS_ENABLE) & NAND_CS_ENABLE_BIT) &&
                       gpio_.hw_function(NAND_CE_GPIO[cs]);
            },
            [this] {
                return !(sysctl_b_.reg(SysCtlB::FLASH_DMA_A) & FLASH_DMA_A_OFF) &&
                       !(sysctl_a_.reg(SysCtlA::FLASH_DMA_B) & FLASH_DMA_B_OFF);
            }}),
      ssi_(clock_,
           [this]() -> u64 {
               u32 div = rct_.reg(RCT_DIV_SSI);
               return div ? rct_.apb_hz() / div : 0;
           },
           [this](unsigned cs) { return gpio_.hw_function(SPI_CS_GPIO[cs]); },
           [this](const std::string& what) { bus_.note(what); }) {
    cpu_.attach(*this);
    if (config_.sd.host > 1) throw std::invalid_argument("sd: host " + std::to_string(config_.sd.host) + " (0 or 1)");
    if (config_.sd.inserted)
        sd_card_ = std::make_unique<SdCard>(config_.sd.card, clock_, config_.sd.file, config_.sd.file_fd);
    sd_faults_ = config_.sd.faults;
    for (unsigned i = 0; i < 2; ++i) {
        SdCard* card = config_.sd.host == i ? sd_card_.get() : nullptr;
        SdHost::Wiring w{[this] { return rct_.sd_hz(); },
                         [this] { return (fio_.reg(Fio::DMA_CTRL) & SD_DMA_PATH) == SD_DMA_PATH; },
                         [this](const std::string& what) { bus_.note(what); }};
        (i ? sd1_ : sd0_) =
            std::make_unique<SdHost>(i, clock_, dram_, card, sd_faults_, config_.sd.allow_boundary_pause, std::move(w));
    }
    clock_.set_core_hz(rct_.core_hz());
    // The CPU keeps its last rate while the core PLL is stopped; the timers count at the APB clock.
    rct_.on_note([this](const std::string& what) { bus_.note(what); });
    rct_.on_core_clock_change([this](u64 hz) {
        clock_.set_core_hz(hz);
        timers_.apb_clock_changed();
    });
    bus_.attach(rct_);
    bus_.attach(uart_);
    gpio_.attach(bus_);
    bus_.attach(vic0_);
    bus_.attach(vic1_);
    bus_.attach(timers_);
    bus_.attach(fio_);
    bus_.attach(*sd0_);
    bus_.attach(*sd1_);
    bus_.attach(dma_);
    bus_.attach(sysctl_a_);
    bus_.attach(sysctl_b_);
    bus_.attach(sysctl_c_);
    bus_.attach(ssi_);
    bus_.set_trace(config_.trace);
    bus_.set_idle_poll_limit(config_.idle_poll_limit);
    bus_.set_pc_source([this] { return cpu_.reg(CpuReg::pc); });
    done_ = image_.symbol("done");

    // What the host does not load is not zero on a real board: poison it, so a missing clear shows. An image may
    // reach past the poisoned span.
    if (image_.end_of_loaded < POISON_END) {
        std::vector<u8> poison(POISON_END - image_.end_of_loaded, POISON);
        cpu_.write_mem(image_.end_of_loaded, poison.data(), poison.size());
    }
    for (const Segment& s : image_.segments) {
        if (s.addr < DRAM_BASE || s.addr - DRAM_BASE + s.bytes.size() > DRAM_SIZE)
            throw ImageError(image_.path + ": a segment lies outside DRAM at " + hex32(s.addr));
        cpu_.write_mem(s.addr, s.bytes.data(), s.bytes.size());
    }

    dcache_.set_modelled(config_.data_cache);
    if (config_.data_cache) {
        cpu_.watch_memory(DRAM_BASE, DRAM_BASE + DRAM_SIZE);
        watch_cp15_writes();
    }
}

// The cache model follows the program's CP15 writes: every MCR p15 in the program's code (up to the linked
// images, whose bytes are data) is watched.
void Board::watch_cp15_writes() {
    u32 code_end = image_.symbol("__payload_images_start").value_or(~0u);
    for (const Segment& s : image_.segments)
        for (size_t off = 0; off + 4 <= s.bytes.size() && s.addr + off < code_end; off += 4) {
            u32 word = le32_get(s.bytes.data() + off);
            // MCR p15, 0, Rd, CRn, CRm, op2: cond 1110 000 0 CRn Rd 1111 op2 1 CRm, cond not 1111
            if ((word & 0x0fe00f10) == 0x0e000f10 && (word >> 28) != 0xf)
                cpu_.watch_instruction(s.addr + static_cast<u32>(off));
        }
}

Board::~Board() = default;

u32 Board::symbol(const std::string& name) const {
    if (auto a = image_.symbol(name)) return *a;
    throw std::invalid_argument("no symbol '" + name + "' in " + image_.path);
}

std::vector<u8> Board::read_bytes(u32 addr, size_t len) const {
    std::vector<u8> b(len);
    if (len) read(addr, b.data(), len);
    return b;
}

u32 Board::read32(u32 addr) const {
    u32 v;
    read(addr, &v, 4);
    return v;
}

u32 Board::alloc(size_t len, u8 fill, u32 align) {
    u32 a = (scratch_next_ + align - 1) & ~(align - 1);
    if (a + len > DRAM_BASE + DRAM_SIZE) throw std::length_error("scratch memory exhausted");
    std::vector<u8> b(len, fill);
    if (len) write(a, b.data(), len);
    scratch_next_ = a + static_cast<u32>(len);
    return a;
}

u32 Board::put_code(std::initializer_list<u32> words) {
    u32 a = alloc(words.size() * 4);
    std::vector<u32> w(words);
    write(a, w.data(), w.size() * 4);
    return a;
}

u32 Board::put_string(const std::string& s) {
    u32 a = alloc(s.size() + 1);
    write(a, s.c_str(), s.size() + 1);
    return a;
}

HostResult Board::result_block() const {
    u32 addr = read32(HOST_WORD_RESULT);  // the host finds the block through the image's host word
    std::vector<u8> b = read_bytes(addr, RESULT_BLOCK_SIZE);
    return HostResult::decode(b.data());
}

void Board::stop(RunEnd end, std::string detail) {
    if (stop_) return;
    RunResult r;
    r.end = end;
    r.detail = std::move(detail);
    stop_ = std::move(r);
    cpu_.stop();
}

std::string Board::registers() const {
    static const char* names[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8",
                                  "r9", "r10", "r11", "r12", "sp", "lr", "pc", "cpsr"};
    std::ostringstream o;
    for (int i = 0; i <= static_cast<int>(CpuReg::cpsr); ++i) {
        char b[32];
        std::snprintf(b, sizeof b, "%s=%08x%s", names[i], cpu_.reg(static_cast<CpuReg>(i)), i % 6 == 5 ? "\n  " : " ");
        o << b;
    }
    return o.str();
}

u32 Board::mmio_read(u32 addr, unsigned size) noexcept {
    try {
        u32 v = bus_.read(addr, size);
        last_io_ps_ = clock_.now();
        if (bus_.idle_poll_exceeded())
            stop(RunEnd::hang, "a poll that can never end: " + std::to_string(config_.idle_poll_limit) +
                                   " identical reads of " + hex32(addr) + " in the block at " + hex32(cpu_.reg(CpuReg::pc)) +
                                   "\nlast device accesses:\n" + bus_.describe_recent());
        return v;
    } catch (const DeviceHang& e) {
        stop(RunEnd::hang, std::string(e.what()) + " (in the block at " + hex32(cpu_.reg(CpuReg::pc)) +
                               ")\nlast device accesses:\n" + bus_.describe_recent());
        return 0;
    } catch (const std::exception& e) {
        stop(RunEnd::model_error, std::string(e.what()) + " (in the block at " + hex32(cpu_.reg(CpuReg::pc)) + ")");
        return 0;
    }
}

void Board::mmio_write(u32 addr, unsigned size, u32 value) noexcept {
    try {
        bus_.write(addr, size, value);
        last_io_ps_ = clock_.now();
    } catch (const std::exception& e) {
        stop(RunEnd::model_error, std::string(e.what()) + " (in the block at " + hex32(cpu_.reg(CpuReg::pc)) + ")");
    }
}

void Board::block(u32, u32 bytes) noexcept {
    clock_.retire(bytes / 4);
    u64 now = clock_.now();
    if (now - start_ps_ > config_.max_time_ps)
        stop(RunEnd::time_limit, "virtual time limit of " + fmt_seconds(config_.max_time_ps) + " reached at pc " +
                               hex32(cpu_.reg(CpuReg::pc)) + "\nlast device accesses:\n" + bus_.describe_recent());
    else if (now - last_io_ps_ > config_.max_quiet_ps)
        stop(RunEnd::hang, "no device access for " + fmt_seconds(config_.max_quiet_ps) + " of virtual time, pc " +
                               hex32(cpu_.reg(CpuReg::pc)) + "\nlast device accesses:\n" + bus_.describe_recent());
}

void Board::exception(u32 kind) noexcept {
    try {
        u32 pc = cpu_.reg(CpuReg::pc);
        if (kind == EXC_BKPT && (!done_ || pc == *done_)) {
            stop(RunEnd::returned, {});
            return;
        }
        std::string what = exception_name(kind);
        what += " at pc " + hex32(pc) + ", lr " + hex32(cpu_.reg(CpuReg::lr));
        if (kind == EXC_DATA_ABORT)
            what += " (fault address " + hex32(cpu_.cp15(6, 0, 0, 0)) + ", status " + hex32(cpu_.cp15(5, 0, 0, 0)) + ")";
        stop(RunEnd::crash, what + "\n  " + registers());
    } catch (const std::exception& e) {
        stop(RunEnd::crash, e.what());
    }
}

void Board::unmapped(bool write, bool fetch, u32 addr, unsigned size) noexcept {
    try {
        std::string what = fetch ? "prefetch abort" : "data abort";
        what += std::string(" at pc ") + hex32(cpu_.reg(CpuReg::pc)) + ", lr " + hex32(cpu_.reg(CpuReg::lr)) + " (" +
                (fetch ? "fetch" : write ? "write" : "read") + " of " + std::to_string(size) +
                " bytes at the unmapped fault address " + hex32(addr) + ")";
        stop(RunEnd::crash, what + "\n  " + registers());
    } catch (const std::exception& e) {
        stop(RunEnd::crash, e.what());
    }
}

void Board::instruction(u32 pc, u32 word) noexcept {
    if (traced_ == Traced::executions) {
        try {
            ++executions_[pc];
        } catch (const std::exception& e) {
            stop(RunEnd::crash, e.what());
        }
        return;
    }
    // MCR p15, 0, Rd, CRn, CRm, op2: cond 1110 opc1(3) 0 CRn Rd 1111 op2 1 CRm
    if ((word & 0x0f100f10) != 0x0e000f10) return;
    u32 rd = (word >> 12) & 0xf;
    u32 value = rd == 15 ? 0 : cpu_.reg(static_cast<CpuReg>(rd));
    cp15_ops_.push_back({(word >> 16) & 0xf, word & 0xf, (word >> 5) & 7, value});
}

void Board::watched(u32, u32 word) noexcept {
    u32 rd = (word >> 12) & 0xf;
    u32 value = rd == 15 ? 0 : cpu_.reg(static_cast<CpuReg>(rd));
    dcache_.cp15_write((word >> 16) & 0xf, word & 0xf, (word >> 5) & 7, value);
}

void Board::memory(bool write, u32 addr, unsigned size) noexcept {
    try {
        if (write) {
            dcache_.store(addr, size);
            return;
        }
        if (!dcache_.load(addr, size))
            stop(RunEnd::model_error, dcache_.error() + " (in the block at " + hex32(cpu_.reg(CpuReg::pc)) + ")");
    } catch (const std::exception& e) {
        stop(RunEnd::model_error, e.what());
    }
}

void Board::trace_cp15(u32 begin, u32 end) {
    traced_ = Traced::cp15;
    cpu_.trace_instructions(begin, end);
}

void Board::count_executions(u32 begin, u32 end) {
    traced_ = Traced::executions;
    executions_.clear();
    cpu_.trace_instructions(begin, end);
}

RunResult Board::execute(u32 begin, u32 until) {
    stop_.reset();
    start_ps_ = last_io_ps_ = clock_.now();
    dcache_.set_control(cpu_.cp15(1, 0, 0, 0));
    dcache_.set_ttbr0(cpu_.cp15(2, 0, 0, 0));
    std::string err = cpu_.run(begin, until);
    RunResult r;
    if (stop_)
        r = *stop_;
    else if (!err.empty())
        r = {RunEnd::crash, err + " at pc " + hex32(cpu_.reg(CpuReg::pc)) + "\n  " + registers()};
    else
        r.end = RunEnd::returned;
    stop_.reset();
    r.pc = cpu_.reg(CpuReg::pc);
    r.r0 = cpu_.reg(CpuReg::r0);
    r.time_ps = clock_.now();
    r.instructions = clock_.instructions();
    return r;
}

RunResult Board::run() {
    if (ran_ || booted_) throw std::logic_error("a board runs the image once; build a new board");
    ran_ = true;
    return execute(image_.entry, 0);
}

RunResult Board::run_to(const std::string& name) {
    if (ran_ || booted_) throw std::logic_error("a board runs the image once; build a new board");
    ran_ = true;
    u32 at = symbol(name);
    RunResult r = execute(image_.entry, at);
    if (r.ok() && r.pc != at) r = {RunEnd::crash, "the run ended before it reached " + name};
    if (r.ok()) booted_ = true;  // calls may follow, on the state the run left
    return r;
}

RunResult Board::boot() {
    if (ran_) throw std::logic_error("the board has run the image already");
    RunResult r = execute(image_.entry, symbol("main"));
    if (r.ok() && r.pc == symbol("main")) booted_ = true;
    return r;
}

RunResult Board::call_result(const std::string& name, std::initializer_list<u32> args) {
    return call_at(symbol(name), args);
}

RunResult Board::call_at(u32 addr, std::initializer_list<u32> args) {
    constexpr size_t MAX_ARGS = 16;
    if (args.size() > MAX_ARGS) throw std::invalid_argument("call: at most 16 word arguments");
    if (!booted_) {
        RunResult b = boot();
        if (!booted_) {
            b.detail = "start-up did not reach main: " + b.detail;
            return b;
        }
    }
    static const CpuReg arg_regs[] = {CpuReg::r0, CpuReg::r1, CpuReg::r2, CpuReg::r3};
    std::vector<u32> words(args);
    std::vector<u32> stacked(words.size() > 4 ? words.begin() + 4 : words.end(), words.end());
    for (size_t i = 0; i < words.size() && i < 4; ++i) cpu_.set_reg(arg_regs[i], words[i]);
    // Arguments past the fourth lie at the stack pointer, fifth first; the stack stays 8-byte aligned.
    u32 sp = symbol("__sys_stack_end") - static_cast<u32>((stacked.size() * 4 + 7) & ~size_t{7});
    if (!stacked.empty()) write(sp, stacked.data(), stacked.size() * 4);
    cpu_.set_reg(CpuReg::sp, sp);
    cpu_.set_reg(CpuReg::lr, symbol("done"));
    return execute(addr, symbol("done"));
}

u32 Board::call(const std::string& name, std::initializer_list<u32> args) {
    RunResult r = call_result(name, args);
    if (!r.ok()) throw CallFailed(r);
    return r.r0;
}

}  // namespace sim
