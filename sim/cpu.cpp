/*
 * Wraps the unicorn ARM engine behind Cpu. The constructor opens the engine as an ARM1136 and
 * installs block, unmapped-memory and interrupt hooks; later calls add MMIO ranges and code and
 * memory watches. Each static trampoline in Engine casts its user pointer back and forwards to the
 * CpuEvents given to attach, so attach has to come before run. MMIO ranges get their own (Engine,
 * base) pair so the callbacks can rebuild absolute addresses. Engine errors become CpuError while
 * building or mapping, and std::runtime_error for register, memory and hook calls afterwards.
 */
#include "sim/cpu.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

// Used once the CPU exists: a failed engine call becomes a plain runtime_error naming the
// operation, not a CpuError.
void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// The same while the CPU is made.
void check_made(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw CpuError(std::string(what) + ": " + uc_strerror(err));
}

// The fallback after the switch is reached only for a value outside the CpuReg enumerators.
int uc_reg_id(CpuReg r) {
    switch (r) {
        case CpuReg::r0: return UC_ARM_REG_R0;
        case CpuReg::r1: return UC_ARM_REG_R1;
        case CpuReg::r2: return UC_ARM_REG_R2;
        case CpuReg::r3: return UC_ARM_REG_R3;
        case CpuReg::r4: return UC_ARM_REG_R4;
        case CpuReg::r5: return UC_ARM_REG_R5;
        case CpuReg::r6: return UC_ARM_REG_R6;
        case CpuReg::r7: return UC_ARM_REG_R7;
        case CpuReg::r8: return UC_ARM_REG_R8;
        case CpuReg::r9: return UC_ARM_REG_R9;
        case CpuReg::r10: return UC_ARM_REG_R10;
        case CpuReg::r11: return UC_ARM_REG_R11;
        case CpuReg::r12: return UC_ARM_REG_R12;
        case CpuReg::sp: return UC_ARM_REG_SP;
        case CpuReg::lr: return UC_ARM_REG_LR;
        case CpuReg::pc: return UC_ARM_REG_PC;
        case CpuReg::cpsr: return UC_ARM_REG_CPSR;
        case CpuReg::spsr: return UC_ARM_REG_SPSR;
    }
    return UC_ARM_REG_INVALID;
}

}  // namespace

// Turns the engine's interrupt numbers, the EXC_ constants, into words for reports; any other
// number reads as plain "exception".
const char* exception_name(u32 kind) {
    switch (kind) {
        case EXC_UNDEF: return "undefined instruction";
        case EXC_SWI: return "software interrupt";
        case EXC_PREFETCH_ABORT: return "prefetch abort";
        case EXC_DATA_ABORT: return "data abort";
        case EXC_IRQ: return "IRQ";
        case EXC_FIQ: return "FIQ";
        case EXC_BKPT: return "breakpoint";
        default: return "exception";
    }
}

// Cpu holds this behind a unique_ptr, so the address handed to the engine as hook user data stays
// the same when a Cpu is moved.
struct Cpu::Engine {
    uc_engine* uc = nullptr;
    CpuEvents* events = nullptr;
    uc_hook block_hook = 0, intr_hook = 0, code_hook = 0, unmapped_hook = 0;

    // The offset is relative to the start of the mapped range, so the base stored in the pair is
    // added back: a range at 0x60000000 and offset 0x14 reach the bus as 0x60000014.
    static uint64_t on_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto* m = static_cast<std::pair<Engine*, u32>*>(user);
        return m->first->events->mmio_read(m->second + static_cast<u32>(offset), size);
    }
    static void on_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto* m = static_cast<std::pair<Engine*, u32>*>(user);
        m->first->events->mmio_write(m->second + static_cast<u32>(offset), size, static_cast<u32>(value));
    }
    static void on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
        static_cast<Engine*>(user)->events->block(static_cast<u32>(address), size);
    }
    static void on_intr(uc_engine*, uint32_t intno, void* user) { static_cast<Engine*>(user)->events->exception(intno); }
    // Returning false tells the engine the access went unhandled, so it stops with an error once
    // the board has recorded the access.
    static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
        bool fetch = type == UC_MEM_FETCH_UNMAPPED;
        bool write = type == UC_MEM_WRITE_UNMAPPED;
        static_cast<Engine*>(user)->events->unmapped(write, fetch, static_cast<u32>(address), static_cast<unsigned>(size));
        return false;
    }
    // Hands over the address and the 32-bit word stored there, so a trace can show the
    // instruction's encoding.
    static void on_code(uc_engine* uc, uint64_t address, uint32_t, void* user) {
        u32 word = 0;
        uc_mem_read(uc, address, &word, 4);
        static_cast<Engine*>(user)->events->instruction(static_cast<u32>(address), word);
    }

    static void on_watched(uc_engine* uc, uint64_t address, uint32_t, void* user) {
        u32 word = 0;
        uc_mem_read(uc, address, &word, 4);
        static_cast<Engine*>(user)->events->watched(static_cast<u32>(address), word);
    }
    static void on_memory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
        static_cast<Engine*>(user)->events->memory(type == UC_MEM_WRITE, static_cast<u32>(address),
                                                   static_cast<unsigned>(size));
    }

    // One heap pair per mapped MMIO range, owned here so the user pointer given to the engine
    // lives as long as the Engine; unique_ptr keeps each pair at a fixed address while the vector
    // grows.
    std::vector<std::unique_ptr<std::pair<Engine*, u32>>> mmio_users;

    // Closes the engine only if uc_open produced a handle.
    ~Engine() {
        if (uc) uc_close(uc);
    }
};

namespace {

// Makes a CPU in a child process, as this one stands, and says how that ended: "" when the child lived through it
// (an error the engine returned is left to the CPU made here), else the first line the engine wrote on standard
// error, or how the child ended.
std::string probe_in_child() {
    // The pipe carries the child's standard error back here; O_CLOEXEC keeps both ends out of any
    // program this process later executes.
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) throw CpuError(std::string("cannot make a pipe: ") + std::strerror(errno));
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = ::fork();
    // In the child, standard error goes into the pipe, so the line the engine writes before ending
    // the process can be read here. A thrown error is swallowed because the CPU made in the parent
    // reports it, and _exit skips the exit handlers and stream buffers inherited from the parent.
    if (pid == 0) {
        ::dup2(said[1], STDERR_FILENO);
        try {
            Cpu cpu;
        } catch (...) {
        }
        ::_exit(0);
    }
    // errno is saved before close, which may change it.
    const int fork_errno = errno;
    ::close(said[1]);
    if (pid < 0) {
        ::close(said[0]);
        throw CpuError(std::string("cannot start a process: ") + std::strerror(fork_errno));
    }
    // Reads until end of file, which comes only when the child's write end closes; the parent
    // closed its own copy just above for that reason. EINTR is retried, and no more is kept once
    // 4096 bytes are held.
    std::string words;
    char buf[512];
    ssize_t n;
    while ((n = ::read(said[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && words.size() < 4096) words.append(buf, static_cast<size_t>(n));
    ::close(said[0]);
    int status = 0;
    pid_t waited;
    // Waits for the child, retrying when a signal interrupts the wait.
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Without the child's status (SIGCHLD ignored leaves none: ECHILD) nothing says the engine lived through it.
    if (waited != pid) return std::string("how the CPU engine's trial ended is not known: ") + std::strerror(errno);
    // Exit status 0 means the engine was made in the child, so there is nothing to report.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    // Only the first line is reported; when there is no newline, find gives npos and the whole
    // text is kept.
    words = words.substr(0, words.find('\n'));
    if (!words.empty()) return "the CPU engine says \"" + words + "\"";
    // With no words from the engine, the signal or exit status is all there is to report.
    return WIFSIGNALED(status) ? "the CPU engine was ended by signal " + std::to_string(WTERMSIG(status))
                               : "the CPU engine ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

// The probe comes before the engine is opened here, so a child that dies says why before this
// process commits to the same allocation.
Cpu::Cpu(bool probe_first) {
    if (probe_first)
        if (std::string why = probe_in_child(); !why.empty()) throw CpuError(why);
    e_ = std::make_unique<Engine>();
    check_made(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &e_->uc), "uc_open");
    // The default model resets SCTLR with XP set and reads the page tables in the ARMv6 format; the ARM1136
    // leaves XP clear, as the programmer's subpage-AP tables need.
    check_made(uc_ctl_set_cpu_model(e_->uc, UC_CPU_ARM_1136), "cpu model ARM1136");
    // The first hook makes the engine allocate its translator buffer.
    check_made(uc_hook_add(e_->uc, &e_->block_hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Engine::on_block),
                           e_.get(), 1, 0),
               "block hook");
    // A begin of 1 and an end of 0 make the hook cover every address, under the engine's
    // convention that begin greater than end means no range.
    check_made(uc_hook_add(e_->uc, &e_->unmapped_hook, UC_HOOK_MEM_UNMAPPED,
                           reinterpret_cast<void*>(&Engine::on_unmapped), e_.get(), 1, 0),
               "unmapped-memory hook");
    check_made(uc_hook_add(e_->uc, &e_->intr_hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Engine::on_intr), e_.get(),
                           1, 0),
               "interrupt hook");
}

Cpu::~Cpu() = default;

Cpu::Cpu(Cpu&&) noexcept = default;  // the hooks point to the Engine, which stays where it is

// Only stores the pointer; every trampoline dereferences it.
void Cpu::attach(CpuEvents& events) { e_->events = &events; }

void Cpu::map_ram(u32 base, u32 size) { check_made(uc_mem_map(e_->uc, base, size, UC_PROT_ALL), "map RAM"); }

// The pair is made before the range is mapped, so the engine receives a pointer that is already
// stable.
void Cpu::map_mmio(u32 base, u32 size) {
    e_->mmio_users.push_back(std::make_unique<std::pair<Engine*, u32>>(e_.get(), base));
    auto* user = e_->mmio_users.back().get();
    check_made(uc_mmio_map(e_->uc, base, size, &Engine::on_read, user, &Engine::on_write, user), "map MMIO");
}

void Cpu::write_mem(u32 addr, const void* data, size_t len) { check(uc_mem_write(e_->uc, addr, data, len), "write memory"); }

void Cpu::read_mem(u32 addr, void* data, size_t len) const {
    check(uc_mem_read(e_->uc, addr, data, len), "read memory");
}

u32 Cpu::reg(CpuReg r) const {
    u32 v = 0;
    check(uc_reg_read(e_->uc, uc_reg_id(r), &v), "read register");
    return v;
}

void Cpu::set_reg(CpuReg r, u32 v) { check(uc_reg_write(e_->uc, uc_reg_id(r), &v), "write register"); }

// Selects the coprocessor register by cp, crn, crm, opc1 and opc2, and keeps the low 32 bits of
// the engine's 64-bit value.
u32 Cpu::cp15(u32 crn, u32 crm, u32 opc1, u32 opc2) const {
    uc_arm_cp_reg cp{};
    cp.cp = 15;
    cp.crn = crn;
    cp.crm = crm;
    cp.opc1 = opc1;
    cp.opc2 = opc2;
    check(uc_reg_read(e_->uc, UC_ARM_REG_CP_REG, &cp), "read CP15 register");
    return static_cast<u32>(cp.val);
}

// A timeout of 0 and an instruction count of 0 put no limit on the run. An invalid-instruction
// error is given the same words exception_name uses for EXC_UNDEF, so reports read alike.
std::string Cpu::run(u32 begin, u32 until) {
    uc_err err = uc_emu_start(e_->uc, begin, until, 0, 0);
    if (err == UC_ERR_OK) return {};
    if (err == UC_ERR_INSN_INVALID) return "undefined instruction";
    return uc_strerror(err);
}

void Cpu::stop() { uc_emu_stop(e_->uc); }

// The hook handle is not kept, so a watch stays for the engine's life, and each call adds another
// hook: watching the same address twice calls watched twice.
void Cpu::watch_instruction(u32 addr) {
    uc_hook h;
    check(uc_hook_add(e_->uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Engine::on_watched), e_.get(), addr, addr),
          "instruction hook");
}

// The engine's range is inclusive, hence end - 1: the range [0x1000, 0x2000) becomes 0x1000
// through 0x1fff.
void Cpu::watch_memory(u32 begin, u32 end) {
    uc_hook h;
    check(uc_hook_add(e_->uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Engine::on_memory),
                      e_.get(), begin, end - 1),
          "memory hook");
}

// Deletes any earlier trace hook first, so only one trace range is active at a time; that is why
// the handle is kept in Engine.
void Cpu::trace_instructions(u32 begin, u32 end) {
    if (e_->code_hook) uc_hook_del(e_->uc, e_->code_hook);
    check(uc_hook_add(e_->uc, &e_->code_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Engine::on_code), e_.get(),
                      begin, end - 1),
          "code hook");
}

}  // namespace sim
