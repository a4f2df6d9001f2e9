// GPIO on the emulated board: which bank and bit a pin is, the registers each operation touches and in which
// order, and a pin number past the last that touches nothing.
#include <gtest/gtest.h>

#include "tests/support/firmware.h"

using namespace sim;

namespace {

// Renders each logged bus access as "R|W address value" in hex, in log order, so whole access
// sequences compare as strings.
std::vector<std::string> accesses(const Bus& bus) {
    std::vector<std::string> out;
    for (const Access& a : bus.log()) {
        char b[64];
        std::snprintf(b, sizeof b, "%c %08x %08x", a.write ? 'W' : 'R', a.addr, a.value);
        out.push_back(b);
    }
    return out;
}

// The bank and bit a pin should map to; the cases follow bank = pin / 32 and bit = pin % 32, so
// pin 39 is bank 1, bit 7.
struct PinCase {
    u32 pin, bank, bit;
};

class GpioPin : public testing::TestWithParam<PinCase> {};

// gpio_set must add only the pin's bit to its own bank's DATA register, and gpio_clr must restore
// all four banks to their earlier values.
TEST_P(GpioPin, SetAndClearChangeOnlyThePinsBit) {
    const PinCase& p = GetParam();
    auto b = test::booted_board();
    std::vector<u32> before;
    for (int i = 0; i < 4; ++i) before.push_back(b->gpio().bank(i).reg(GpioBank::DATA));
    b->call("gpio_set", {p.pin});
    // Four banks are checked, so a set that lands in the wrong bank shows up as a changed DATA
    // register there.
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(b->gpio().bank(i).reg(GpioBank::DATA), before[i] | (i == p.bank ? 1u << p.bit : 0)) << "pin " << p.pin;
    EXPECT_EQ(b->call("gpio_get", {p.pin}), 1u) << "pin " << p.pin;
    b->call("gpio_clr", {p.pin});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b->gpio().bank(i).reg(GpioBank::DATA), before[i]) << "pin " << p.pin;
    EXPECT_EQ(b->call("gpio_get", {p.pin}), 0u) << "pin " << p.pin;
}

// The pins sit at both ends of each bank, so the boundaries 31/32, 63/64 and 95/96 are all
// crossed.
INSTANTIATE_TEST_SUITE_P(Banks, GpioPin,
                         testing::Values(PinCase{0, 0, 0}, PinCase{31, 0, 31}, PinCase{32, 1, 0}, PinCase{39, 1, 7},
                                         PinCase{63, 1, 31}, PinCase{64, 2, 0}, PinCase{95, 2, 31},
                                         PinCase{96, 3, 0}, PinCase{127, 3, 31}),
                         [](const auto& info) { return "Pin" + std::to_string(info.param.pin); });

TEST(Gpio, ConfigurationOperationsTouchTheirRegistersInOrder) {
    auto b = test::booted_board();
    // Logging starts here, so only the accesses of the next call are compared.
    b->bus().start_log();
    b->call("gpio_config_sw_out", {39});
    // DIR set, AFSEL cleared, MASK set: one read-modify-write each, DATA untouched.
    EXPECT_EQ(accesses(b->bus()), (std::vector<std::string>{
                                      "R 7000a004 00048000", "W 7000a004 00048080",
                                      "R 7000a018 fff37fff", "W 7000a018 fff37f7f",
                                      "R 7000a028 00048000", "W 7000a028 00048080"}));
    EXPECT_FALSE(b->gpio().driven_high(39));
    b->call("gpio_set", {39});
    EXPECT_TRUE(b->gpio().driven_high(39));

    b->bus().start_log();
    // Pin 47 is bank 1, bit 15 (0x8000): AFSEL gains the bit and MASK loses it, while DIR is not
    // read or written.
    b->call("gpio_config_hw", {47});
    EXPECT_EQ(accesses(b->bus()), (std::vector<std::string>{
                                      "R 7000a018 fff37f7f", "W 7000a018 fff3ff7f",
                                      "R 7000a028 00048080", "W 7000a028 00040080"}));

    b->bus().start_log();
    // Pin 9 is bank 0, mask 0x200: DIR and AFSEL are still read and written back even though the
    // bit is already clear.
    b->call("gpio_config_sw_in", {9});
    EXPECT_EQ(accesses(b->bus()), (std::vector<std::string>{
                                      "R 70009004 00000000", "W 70009004 00000000",
                                      "R 70009018 fffdc1ff", "W 70009018 fffdc1ff",
                                      "R 70009028 00000000", "W 70009028 00000200"}));
}

TEST(Gpio, PinPastTheLastTouchesNoRegister) {
    auto b = test::booted_board();
    b->bus().start_log();
    // Pins from 128 upward, up to the largest u32, must not reach the bus for any operation.
    for (const char* fn : {"gpio_set", "gpio_clr", "gpio_config_hw", "gpio_config_sw_in", "gpio_config_sw_out"})
        for (u32 pin : {128u, 160u, 352u, 0xffffffffu}) b->call(fn, {pin});
    for (u32 pin : {128u, 352u}) EXPECT_EQ(b->call("gpio_get", {pin}), 0u);
    // The message after << is built only when the check fails, so indexing the first access cannot
    // run on an empty log.
    EXPECT_TRUE(b->bus().log().empty()) << accesses(b->bus()).size() << " accesses, first " << accesses(b->bus())[0];
}

}  // namespace
