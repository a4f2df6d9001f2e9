// board: the emulated camera board. One Board owns the CPU, DRAM, the device models, the virtual clock and the
// trace; every test builds its own. It runs the programmer image unchanged: run() for a whole run from the first
// word to the breakpoint after main, call() for one firmware function on a board whose start-up has run.
//
// How a run ends:
//   returned     the breakpoint at `done` (after main, or after the function of a call)
//   crash        any other exception (aborts, undefined instruction, a stray breakpoint) or an engine error
//   hang         no progress: a poll that can never end, or no device access for too long
//   time_limit   the virtual time limit reached before the program ended
//   model_error  the program did what the hardware refuses or must never see
// None of them ever waits forever.
//
// DMA: every device model reaches memory through the board's GuestMemory (dram_): read() when the device reads
// memory, write() when it writes memory, and nothing else. Both check the data cache model (sim/dcache.h), which
// the board feeds with the core's loads and stores in the DRAM window 0xc0000000-0xcfffffff and with every MCR
// p15 of the program's code (BoardConfig::data_cache, on by default).
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/cpu.h"
#include "sim/dcache.h"
#include "sim/devices/dma.h"
#include "sim/devices/fio.h"
#include "sim/devices/gpio.h"
#include "sim/devices/guest_memory.h"
#include "sim/devices/nand_chip.h"
#include "sim/devices/rct.h"
#include "sim/devices/sd_card.h"
#include "sim/devices/sd_host.h"
#include "sim/devices/ssi.h"
#include "sim/devices/sysctl.h"
#include "sim/devices/timer.h"
#include "sim/devices/uart.h"
#include "sim/devices/vic.h"
#include "sim/image.h"
#include "sim/memory_map.h"
#include "sim/result.h"

namespace sim {

enum class BootDevice { nand, sd, spi, none };

struct BoardConfig {
    BootDevice boot = BootDevice::nand;
    u64 max_time_ps = 7200 * PS_PER_S;         // virtual time limit of a run or a call, twice the slowest run
                                               // that ends (every 16 KiB write to a card stalled: ~3700 s)
    u64 max_quiet_ps = 5 * PS_PER_S;           // CPU time without any device access
    u64 idle_poll_limit = 200000;              // identical reads of one register in a row
    std::FILE* trace = nullptr;                // device accesses, when set
    bool data_cache = true;                    // model the data cache's coherence with DMA (sim/dcache.h)
    NandConfig nand;                           // the NAND chips behind the flash controller
    SdConfig sd{};                             // the SD card or eMMC and which host it sits on
};

enum class RunEnd { returned, crash, hang, time_limit, model_error };
const char* run_end_name(RunEnd e);

struct RunResult {
    RunEnd end = RunEnd::returned;
    std::string detail;  // what happened, for anything but `returned`
    u32 pc = 0;
    u32 r0 = 0;          // main's or the called function's result
    u64 time_ps = 0;
    u64 instructions = 0;

    bool ok() const { return end == RunEnd::returned; }
};

// A call that did not return: its RunResult says why.
class CallFailed : public std::runtime_error {
public:
    explicit CallFailed(RunResult r);
    RunResult result;
};

inline constexpr u32 SCRATCH_BASE = 0xc8000000;  // test buffers; the program never touches this half of DRAM
inline constexpr u8 POISON = 0xa5;               // memory the host does not load starts as this

// Throws ImageError unless `img` looks like a programmer image: it starts at the image base with the image head,
// whose host words (result block at +0x40, command area at +0x50) point into DRAM. Refuses, before anything runs,
// a file that merely happens to be readable (random bytes, a document, an image for another board).
void check_programmer_image(const Image& img);

class Board : private CpuEvents {
public:
    // The board's CPU, with DRAM, the vector page and the devices' window mapped; throws CpuError when it cannot
    // be made (see Cpu for `probe_first`).
    static Cpu make_cpu(bool probe_first = false);

    explicit Board(const Image& image, BoardConfig config = {});
    // The same on `cpu`, which make_cpu made: a run that must touch no file unless the CPU can be made makes it
    // first.
    Board(const Image& image, BoardConfig config, Cpu cpu);
    ~Board() override;

    RunResult run();
    // Runs from the first word until the PC reaches `symbol` (a test stops a whole run at a point of interest).
    // When it got there, call() may follow: it runs on the state the run left, with a fresh stack (stop at a
    // symbol past the start-up for that).
    RunResult run_to(const std::string& symbol);

    // Runs `symbol` with word arguments on a board whose start-up has run (done on the first call), with a fresh
    // system-mode stack: the first four in r0-r3, the rest on the stack as the procedure call standard places
    // them; returns r0. Throws CallFailed when it does not return.
    u32 call(const std::string& symbol, std::initializer_list<u32> args = {});
    RunResult call_result(const std::string& symbol, std::initializer_list<u32> args = {});
    // The same for code at `addr` (a test can place a few instructions in scratch memory).
    RunResult call_at(u32 addr, std::initializer_list<u32> args = {});
    // Runs the start-up code up to the entry of main.
    RunResult boot();

    // Memory.
    void write(u32 addr, const void* data, size_t len) { cpu_.write_mem(addr, data, len); }
    void read(u32 addr, void* data, size_t len) const { cpu_.read_mem(addr, data, len); }
    std::vector<u8> read_bytes(u32 addr, size_t len) const;
    u32 read32(u32 addr) const;
    void write32(u32 addr, u32 v) { write(addr, &v, 4); }
    // A scratch buffer in DRAM for a call's arguments, filled with `fill`; put_code places ARM instructions.
    u32 put_code(std::initializer_list<u32> words);
    u32 alloc(size_t len, u8 fill = 0, u32 align = 32);
    u32 put_string(const std::string& s);

    u32 symbol(const std::string& name) const;
    const Image& image() const { return image_; }

    // The console as transmitted, byte for byte; a sink sees each byte as it goes.
    const std::string& console() const { return uart_.transmitted(); }
    void on_console(std::function<void(char)> sink) { uart_.on_transmit(std::move(sink)); }
    HostResult result_block() const;

    // Records every CP15 register write (MCR) of the instructions in [begin, end), for cache tests.
    struct Cp15Op {
        u32 crn, crm, opc2, value;
    };
    void trace_cp15(u32 begin, u32 end);
    const std::vector<Cp15Op>& cp15_ops() const { return cp15_ops_; }
    void clear_cp15_ops() { cp15_ops_.clear(); }
    // Counts, by address, every execution of the instructions in [begin, end) from now on: how often a loop
    // went round, read on the board. Slow; for a few instructions. One traced range at a time: this and
    // trace_cp15 replace each other's.
    void count_executions(u32 begin, u32 end);
    const std::map<u32, u64>& executions() const { return executions_; }

    Cpu& cpu() { return cpu_; }
    DataCache& dcache() { return dcache_; }
    Bus& bus() { return bus_; }
    VirtualClock& clock() { return clock_; }
    Uart& uart() { return uart_; }
    Gpio& gpio() { return gpio_; }
    Vic& vic(int i) { return i ? vic1_ : vic0_; }
    Timers& timers() { return timers_; }
    Rct& rct() { return rct_; }
    Fio& fio() { return fio_; }
    Ssi& ssi() { return ssi_; }
    Dma& dma() { return dma_; }
    NandFlash& nand() { return nand_; }
    // The SD host controllers (0: 0x60002000, 1: 0x6000c000) and the card, null when the slot is empty.
    SdHost& sd_host(unsigned i) { return i ? *sd1_ : *sd0_; }
    SdCard* sd_card() { return sd_card_.get(); }
    SysCtlA& sysctl_a() { return sysctl_a_; }
    SysCtlB& sysctl_b() { return sysctl_b_; }
    SysCtlC& sysctl_c() { return sysctl_c_; }
    const BoardConfig& config() const { return config_; }

private:
    u32 mmio_read(u32 addr, unsigned size) noexcept override;
    void mmio_write(u32 addr, unsigned size, u32 value) noexcept override;
    void block(u32 pc, u32 bytes) noexcept override;
    void exception(u32 kind) noexcept override;
    void instruction(u32 pc, u32 word) noexcept override;
    void watched(u32 pc, u32 word) noexcept override;
    void memory(bool write, u32 addr, unsigned size) noexcept override;
    void unmapped(bool write, bool fetch, u32 addr, unsigned size) noexcept override;

    RunResult execute(u32 begin, u32 until);
    void watch_cp15_writes();
    void stop(RunEnd end, std::string detail);
    std::string registers() const;

    Image image_;
    BoardConfig config_;
    VirtualClock clock_;
    Bus bus_;
    Cpu cpu_;
    Rct rct_;
    Uart uart_;
    Gpio gpio_;
    Vic vic0_, vic1_;
    Timers timers_;
    DataCache dcache_;
    GuestMemory dram_;
    NandFlash nand_;
    Dma dma_;
    Fio fio_;
    SdFaults sd_faults_;
    std::unique_ptr<SdCard> sd_card_;
    std::unique_ptr<SdHost> sd0_, sd1_;
    SysCtlA sysctl_a_;
    SysCtlB sysctl_b_;
    SysCtlC sysctl_c_;
    Ssi ssi_;

    std::optional<u32> done_;  // the image's `done`, where a breakpoint ends a run
    std::optional<RunResult> stop_;
    u64 start_ps_ = 0;
    u64 last_io_ps_ = 0;
    bool booted_ = false;
    bool ran_ = false;
    u32 scratch_next_ = SCRATCH_BASE;
    enum class Traced { none, cp15, executions };
    Traced traced_ = Traced::none;
    std::vector<Cp15Op> cp15_ops_;
    std::map<u32, u64> executions_;
};

}  // namespace sim
