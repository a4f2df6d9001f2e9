// Start-up on the emulated board: the image head, the processor state that main starts in, the translation
// tables, the cleared data, the GPIO defaults, and the end of a run on the breakpoint after main.
#include <gtest/gtest.h>

#include <cstring>

#include "src/bld/mmu.h"
#include "tests/support/firmware.h"

using namespace sim;

namespace {

constexpr u32 MOV_R0_R0 = 0xe1a00000;

u32 sctlr(Board& b) { return b.cpu().cp15(1, 0, 0, 0); }

// SP and SPSR of `mode`, read by switching the core into it and back.
std::pair<u32, u32> banked(Board& b, u32 mode) {
    Cpu& c = b.cpu();
    u32 cpsr = c.reg(CpuReg::cpsr);
    c.set_reg(CpuReg::cpsr, (cpsr & ~0x1fu) | mode);
    std::pair<u32, u32> r{c.reg(CpuReg::sp), c.reg(CpuReg::spsr)};
    c.set_reg(CpuReg::cpsr, cpsr);
    return r;
}

TEST(ImageHead, VectorsHostWordsAndReset) {
    auto b = test::make_board();
    const char* handlers[] = {"reset",     "undefined_instruction", "software_interrupt", "prefetch_abort",
                              "data_abort", "not_used",              "irq",                "fiq"};
    for (u32 i = 0; i < 8; ++i) {
        u32 insn = b->read32(IMAGE_BASE + 4 * i);
        ASSERT_EQ(insn & 0xfffff000, 0xe59ff000u) << "vector " << i << " is not ldr pc, [pc, #imm]";
        u32 literal = IMAGE_BASE + 4 * i + 8 + (insn & 0xfff);
        EXPECT_EQ(b->read32(literal), b->symbol(handlers[i])) << handlers[i];
    }
    for (u32 off : {0x20u, 0x24u, 0x28u, 0x2cu, 0x30u, 0x34u, 0x38u, 0x3cu, 0x44u, 0x48u, 0x4cu, 0x54u, 0x58u, 0x5cu})
        EXPECT_EQ(b->read32(IMAGE_BASE + off), MOV_R0_R0) << "offset " << off;
    EXPECT_EQ(b->read32(IMAGE_BASE + 0x40), 0xc0d80000u);
    EXPECT_EQ(b->read32(IMAGE_BASE + 0x50), 0xc0d90000u);
    EXPECT_EQ(b->symbol("reset"), IMAGE_BASE + 0x60);
    EXPECT_EQ(b->read32(b->symbol("firmware_start")), IMAGE_BASE);
    for (const char* h : {"undefined_instruction", "software_interrupt", "prefetch_abort", "data_abort", "not_used",
                          "irq", "fiq", "done"})
        EXPECT_EQ(b->read32(b->symbol(h)), 0xe1200070u) << h << " is not BKPT #0";
}

TEST(ImageHead, FixedAddressesOfTheMemoryMap) {
    const Image& img = test::firmware();
    struct {
        const char* sym;
        u32 addr;
    } fixed[] = {{"__sys_stack_end", 0xc0d77ea0}, {"__pagetable_main", 0xc0d78000}, {"__pagetable_hv", 0xc0d7c000},
                 {"__ramwright_result", 0xc0d80000}, {"__ramwright_command", 0xc0d90000},
                 {"__bld_hugebuf", 0xc0e00000}};
    for (auto& f : fixed) EXPECT_EQ(img.symbol(f.sym).value_or(0), f.addr) << f.sym;
    EXPECT_LE(img.end_of_loaded, 0xc0d6daa0u) << "loaded bytes reach into the stacks";
}

// Names are read in place in the string table, where one may lie inside another: a symbol is found by its whole
// name, never by the start or the end of a longer one, and the last name runs to the table's end. A global symbol
// wins over a local one of the same name, wherever it stands; of two locals, the first.
TEST(ImageHead, ASymbolIsFoundByItsWholeName) {
    const SymbolTable t(std::string("\0done_early\0main", 16),
                        {{1, 0x10, true}, {12, 0x20, false}, {13, 0x30, true}, {12, 0x40, true}, {12, 0x50, false},
                         {6, 0x60, false}, {6, 0x70, false}});
    EXPECT_EQ(t.find("done_early"), 0x10u);
    EXPECT_EQ(t.find("done"), std::nullopt);
    EXPECT_EQ(t.find("mai"), std::nullopt);
    EXPECT_EQ(t.find("ain"), 0x30u);
    EXPECT_EQ(t.find("main"), 0x40u);
    EXPECT_EQ(t.find("early"), 0x60u);
    EXPECT_EQ(t.find(""), std::nullopt);
}

TEST(StartUp, MainStartsInSystemModeWithEveryStackSet) {
    auto b = test::booted_board();
    Cpu& c = b->cpu();
    EXPECT_EQ(c.reg(CpuReg::pc), b->symbol("main"));
    EXPECT_EQ(c.reg(CpuReg::cpsr) & 0x1f, 0x1fu);
    EXPECT_EQ(c.reg(CpuReg::sp), 0xc0d77ea0u);
    struct {
        u32 mode;
        const char* top;
    } modes[] = {{0x17, "__abt_stack_end"}, {0x12, "__irq_stack_end"}, {0x11, "__fiq_stack_end"},
                 {0x13, "__svc_stack_end"}};
    u32 interrupt_bits = c.reg(CpuReg::cpsr) & 0xe0;  // I, F and T as the loader left them
    for (auto& m : modes) {
        auto [sp, spsr] = banked(*b, m.mode);
        EXPECT_EQ(sp, b->symbol(m.top)) << "mode " << m.mode;
        EXPECT_EQ(spsr & 0xff, interrupt_bits | m.mode) << "SPSR of mode " << m.mode;
    }
}

TEST(StartUp, MmuCachesAndDomainsAreOn) {
    auto b = test::booted_board();
    u32 ctl = sctlr(*b);
    for (u32 bit : {0u, 2u, 3u, 9u, 12u, 13u}) EXPECT_TRUE(ctl & (1u << bit)) << "SCTLR bit " << bit;
    EXPECT_FALSE(ctl & (1u << 8)) << "SCTLR S";
    EXPECT_FALSE(ctl & (1u << 23)) << "SCTLR XP: the tables are in the subpage-AP format";
    EXPECT_EQ(b->cpu().cp15(2, 0, 0, 0), 0xc0d78000u) << "TTBR0";
    EXPECT_EQ(b->cpu().cp15(3, 0, 0, 0), 1u) << "DACR";
}

TEST(StartUp, TranslationTablesMapPeripheralsDramAndTheVectorPage) {
    auto b = test::booted_board();
    std::vector<u8> main_table = b->read_bytes(0xc0d78000, 4 * PT_MAIN_ENTRIES);
    for (u32 i = 0; i < PT_MAIN_ENTRIES; ++i) {
        u32 e;
        std::memcpy(&e, &main_table[4 * i], 4);
        ASSERT_EQ(e, pt_main_entry(i)) << "first-level entry " << std::hex << i;
    }
    EXPECT_EQ(b->read32(0xc0d78000 + 4 * 0x600), 0x60000c02u);
    EXPECT_EQ(b->read32(0xc0d78000 + 4 * 0xc01), 0xc0100c0eu);
    EXPECT_EQ(b->read32(0xc0d78000 + 4 * 0xfff), 0xc0d7c001u);
    for (u32 i = 0; i < PT_HV_ENTRIES; ++i) {
        u32 want = i == 0xf0 ? 0xc000000eu : i == 0xe0 ? 0xfffe0ff2u : 0u;
        ASSERT_EQ(b->read32(0xc0d7c000 + 4 * i), want) << "vector-page table entry " << std::hex << i;
    }
}

TEST(StartUp, HighVectorPageReadsDramAndRefusesWrites) {
    auto b = test::booted_board();
    b->write32(0xc0000000, 0x600dbeef);
    u32 load = b->put_code({0xe5900000 /* ldr r0, [r0] */, 0xe12fff1e /* bx lr */});
    EXPECT_EQ(b->call_at(load, {0xffff0000}).r0, 0x600dbeefu);

    u32 store = b->put_code({0xe5801000 /* str r1, [r0] */, 0xe12fff1e /* bx lr */});
    RunResult r = b->call_at(store, {0xffff0000, 1});
    EXPECT_EQ(r.end, RunEnd::crash);
    EXPECT_NE(r.detail.find("data abort"), std::string::npos) << r.detail;
    EXPECT_EQ(b->read32(0xc0000000), 0x600dbeefu);
}

TEST(StartUp, ClearsBssAndLoadsTheGpioDefaults) {
    auto b = test::booted_board();
    u32 from = b->symbol("__bss_start"), to = b->symbol("__bss_end");
    ASSERT_LT(from, to);
    std::vector<u8> bss = b->read_bytes(from, to - from);
    for (size_t i = 0; i < bss.size(); ++i) ASSERT_EQ(bss[i], 0) << "bss byte at " << std::hex << from + i;
    // Behind .bss the stacks are not cleared: still the board's poison.
    EXPECT_EQ(b->read_bytes(b->symbol("__und_stack_start"), 1)[0], POISON);

    struct {
        u32 afsel, dir, mask;
    } banks[] = {{0xfffdc1ff, 0, 0}, {0xfff37fff, 0x00048000, 0x00048000}, {0xffffeb1f, 0x14e0, 0x14e0},
                 {0x3fffffff, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        GpioBank& g = b->gpio().bank(i);
        EXPECT_EQ(g.reg(GpioBank::AFSEL), banks[i].afsel) << "bank " << i;
        EXPECT_EQ(g.reg(GpioBank::DIR), banks[i].dir) << "bank " << i;
        EXPECT_EQ(g.reg(GpioBank::MASK), banks[i].mask) << "bank " << i;
        EXPECT_EQ(g.reg(GpioBank::DATA), 0u) << "bank " << i;
        EXPECT_EQ(g.reg(GpioBank::ENABLE), 0xffffffffu) << "bank " << i;
    }
    for (u32 pin : {9u, 10u, 11u, 12u, 13u, 17u, 51u, 126u, 127u}) {
        EXPECT_FALSE(b->gpio().hw_function(pin)) << "pin " << pin;
        EXPECT_FALSE(b->gpio().driven_high(pin)) << "pin " << pin;
    }
    for (u32 pin : {39u, 52u, 53u}) EXPECT_TRUE(b->gpio().hw_function(pin)) << "pin " << pin;
}

// Every register write of gpio_init, in order: the four banks' defaults, then the pin control words, ena word
// of each pair first. The control words' defaults equal the block's power-on values, so only the writes show
// that they are loaded.
TEST(StartUp, GpioDefaultsAreWrittenInOrder) {
    auto b = test::make_board();
    b->bus().start_log();
    RunResult r = b->boot();
    ASSERT_TRUE(r.ok()) << r.detail;
    using W = std::pair<u32, u32>;
    std::vector<W> want;
    const u32 banks[4][4] = {{0xfffdc1ff, 0, 0, 0},
                             {0xfff37fff, 0x00048000, 0x00048000, 0},
                             {0xffffeb1f, 0x000014e0, 0x000014e0, 0},
                             {0x3fffffff, 0, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        u32 base = Gpio::BANK_BASE[i];
        want.insert(want.end(), {{base + GpioBank::AFSEL, banks[i][0]}, {base + GpioBank::DIR, banks[i][1]},
                                 {base + GpioBank::MASK, banks[i][2]}, {base + GpioBank::DATA, banks[i][3]},
                                 {base + GpioBank::ENABLE, 0xffffffff}});
    }
    for (u32 ena : {0x80u, 0x84u, 0x88u, 0x8cu, 0x90u}) {
        want.push_back({GpioCtrl::BASE + ena, 0});
        want.push_back({GpioCtrl::BASE + ena + 0x14, 0});
    }
    want.insert(want.end(), {{GpioCtrl::BASE + 0x54, 0}, {GpioCtrl::BASE + 0x58, 0}});
    std::vector<W> got;
    for (const Access& a : b->bus().log())
        if (a.write) got.push_back({a.addr, a.value});
    EXPECT_EQ(got, want) << "the start-up writes no other device register";
}

// The CP15 writes of the start-up, in order, up to main: the reset sequence, mmu_init (with the whole data
// cache and data TLB invalidated before the MMU goes on) and _enable_dcache.
TEST(StartUp, Cp15SequenceUpToMain) {
    auto b = test::make_board();
    b->trace_cp15(b->symbol("run_once"), b->symbol("__END_FIRMWARE_IMAGE__"));
    RunResult r = b->boot();
    ASSERT_TRUE(r.ok()) << r.detail;
    struct Op {
        u32 crn, crm, opc2, value;
        bool operator==(const Op&) const = default;
    };
    const u32 s0 = 0x00050078;  // the ARM1136 at reset
    const u32 s1 = (s0 | 0x1000) & ~1u, s2 = s1 | 0x2000, s3 = (s2 & ~0x100u) | 0x200;
    const std::vector<Op> want = {
        {1, 0, 0, s1},          // I on, MMU off
        {3, 0, 0, 1},           // DACR
        {1, 0, 0, s2},          // high vectors
        {1, 0, 0, s2},          // MMU off
        {2, 0, 0, 0xc0d78000},  // TTBR0
        {7, 6, 0, 0},           // invalidate the whole data cache
        {8, 6, 0, 0},           // invalidate the data TLB
        {3, 0, 0, 1},           // DACR
        {1, 0, 0, s3},          // S off, R on
        {1, 0, 0, s3 | 1},      // MMU on
        {1, 0, 0, s3 | 1 | 0xc},  // data cache and write buffer on
    };
    std::vector<Op> got;
    for (const auto& o : b->cp15_ops()) got.push_back({o.crn, o.crm, o.opc2, o.value});
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(got[i] == want[i]) << "operation " << i << ": c" << got[i].crn << ",c" << got[i].crm << ","
                                       << got[i].opc2 << " " << hex32(got[i].value);
}

TEST(Run, EndsOnTheBreakpointAfterMainWithTheDataCacheCleaned) {
    auto b = test::make_board();
    b->trace_cp15(b->symbol("run_once"), b->symbol("__END_FIRMWARE_IMAGE__"));
    RunResult r = b->run();
    ASSERT_TRUE(r.ok()) << r.detail;
    EXPECT_EQ(r.pc, b->symbol("done"));
    // The run's last CP15 operations: a whole data cache clean and a drain, after main and before the breakpoint.
    const auto& ops = b->cp15_ops();
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[ops.size() - 2].crn, 7u);
    EXPECT_EQ(ops[ops.size() - 2].crm, 10u);
    EXPECT_EQ(ops[ops.size() - 2].opc2, 0u) << "whole data cache clean";
    EXPECT_EQ(ops.back().crm, 10u);
    EXPECT_EQ(ops.back().opc2, 4u) << "drain write buffer";
}

}  // namespace
