// gpio: board defaults and per-pin control.
//
// Defaults in pin terms: software inputs 9-13, 17, 51, 126, 127; software outputs driven low 47, 50, 69-71, 74,
// 76; every other pin (39, 52 and 53 among them) at its hardware function. The pin control block gets six
// (ena, dir) pairs of zero.
#include "src/bld/gpio.h"

#include "reg.h"

namespace {

// The four words gpio_init writes to one bank's AFSEL, DIR, MASK and DATA registers, in that
// order.
struct bank_defaults {
    u32 afsel, dir, mask, data;
};

constexpr u32 gpio_bank_base[4] = {GPIO0_BASE, GPIO1_BASE, GPIO2_BASE, GPIO3_BASE};

}  // namespace

// Build-time default words, one set per bank.
constexpr u32 __gpio0_afsel_dval = 0xfffdc1ff, __gpio0_dir_dval = 0, __gpio0_mask_dval = 0, __gpio0_data_dval = 0;
// Bank 1 traced: AFSEL clears bits 15, 18 and 19 (pins 47, 50, 51) and DIR sets bits 15 and 18, so
// 47 and 50 are outputs and 51 an input; MASK equals DIR, so the input's mask bit stays 0.
constexpr u32 __gpio1_afsel_dval = 0xfff37fff, __gpio1_dir_dval = 0x00048000, __gpio1_mask_dval = 0x00048000,
              __gpio1_data_dval = 0;
constexpr u32 __gpio2_afsel_dval = 0xffffeb1f, __gpio2_dir_dval = 0x000014e0, __gpio2_mask_dval = 0x000014e0,
              __gpio2_data_dval = 0;
constexpr u32 __gpio3_afsel_dval = 0x3fffffff, __gpio3_dir_dval = 0, __gpio3_mask_dval = 0, __gpio3_data_dval = 0;
// All six pin-control pairs are zero, as the description at the top says.
constexpr u32 __gpio0_ctrl_ena_dval = 0, __gpio0_ctrl_dir_dval = 0;
constexpr u32 __gpio1_ctrl_ena_dval = 0, __gpio1_ctrl_dir_dval = 0;
constexpr u32 __gpio2_ctrl_ena_dval = 0, __gpio2_ctrl_dir_dval = 0;
constexpr u32 __gpio3_ctrl_ena_dval = 0, __gpio3_ctrl_dir_dval = 0;
constexpr u32 __gpio4_ctrl_ena_dval = 0, __gpio4_ctrl_dir_dval = 0;
constexpr u32 __gpio5_ctrl_ena_dval = 0, __gpio5_ctrl_dir_dval = 0;

namespace {

constexpr bank_defaults gpio_defaults[4] = {
    {__gpio0_afsel_dval, __gpio0_dir_dval, __gpio0_mask_dval, __gpio0_data_dval},
    {__gpio1_afsel_dval, __gpio1_dir_dval, __gpio1_mask_dval, __gpio1_data_dval},
    {__gpio2_afsel_dval, __gpio2_dir_dval, __gpio2_mask_dval, __gpio2_data_dval},
    {__gpio3_afsel_dval, __gpio3_dir_dval, __gpio3_mask_dval, __gpio3_data_dval},
};

// Pin control words, ena word of a pair first.
struct ctrl_pair {
    // Offsets from GPIO_CTRL_BASE; the sixth pair sits at 0x54/0x58, below the other five.
    u32 ena_off, ena_val, dir_off, dir_val;
};
constexpr ctrl_pair gpio_ctrl_defaults[6] = {
    {0x80, __gpio0_ctrl_ena_dval, 0x94, __gpio0_ctrl_dir_dval},
    {0x84, __gpio1_ctrl_ena_dval, 0x98, __gpio1_ctrl_dir_dval},
    {0x88, __gpio2_ctrl_ena_dval, 0x9c, __gpio2_ctrl_dir_dval},
    {0x8c, __gpio3_ctrl_ena_dval, 0xa0, __gpio3_ctrl_dir_dval},
    {0x90, __gpio4_ctrl_ena_dval, 0xa4, __gpio4_ctrl_dir_dval},
    {0x54, __gpio5_ctrl_ena_dval, 0x58, __gpio5_ctrl_dir_dval},
};

// Software inputs and low outputs as listed above; the words must say the same.
static_assert((__gpio0_afsel_dval & (1u << 9 | 1u << 13 | 1u << 17)) == 0 && (__gpio1_afsel_dval & (1u << 7)));
// No pin may be an output and at its hardware function at once.
static_assert((__gpio1_dir_dval & __gpio1_afsel_dval) == 0 && (__gpio2_dir_dval & __gpio2_afsel_dval) == 0);

struct pin_loc {
    u32 base, bit;
};

// Bank chosen highest first, as the hardware numbers them.
constexpr pin_loc locate(u32 pin) {
    // Pin 70 gives GPIO2_BASE, bit 6. A pin of 128 or more would shift by 32 or more, so every
    // caller checks valid() first.
    if (pin > 95) return {GPIO3_BASE, 1u << (pin - 96)};
    if (pin > 63) return {GPIO2_BASE, 1u << (pin - 64)};
    if (pin > 31) return {GPIO1_BASE, 1u << (pin - 32)};
    return {GPIO0_BASE, 1u << pin};
}

static_assert(locate(31).base == GPIO0_BASE && locate(31).bit == 1u << 31);
static_assert(locate(32).base == GPIO1_BASE && locate(32).bit == 1);
static_assert(locate(39).bit == 1u << 7 && locate(96).base == GPIO3_BASE && locate(127).bit == 1u << 31);

bool valid(u32 pin) { return pin < GPIO_PIN_COUNT; }

// Touches one bit of one register word; the bits of the other 31 pins in that word are kept.
void set_pin_bit(u32 pin, u32 off) {
    pin_loc p = locate(pin);
    set_bits(reg_at<u32>(p.base, off), p.bit);
}

void clr_pin_bit(u32 pin, u32 off) {
    pin_loc p = locate(pin);
    clr_bits(reg_at<u32>(p.base, off), p.bit);
}

}  // namespace

extern "C" {

void gpio_init() {
    for (u32 b = 0; b < 4; ++b) {
        u32 base = gpio_bank_base[b];
        wr(reg_at<u32>(base, GPIO_AFSEL_REG), gpio_defaults[b].afsel);
        wr(reg_at<u32>(base, GPIO_DIR_REG), gpio_defaults[b].dir);
        wr(reg_at<u32>(base, GPIO_MASK_REG), gpio_defaults[b].mask);
        wr(reg_at<u32>(base, GPIO_DATA_REG), gpio_defaults[b].data);
        // The enable register is written all ones for every bank after its four default words.
        wr(reg_at<u32>(base, GPIO_ENABLE_REG), 0xffffffffu);
    }
    // Each pair is written ena word first, then dir word.
    for (const ctrl_pair& c : gpio_ctrl_defaults) {
        wr(reg_at<u32>(GPIO_CTRL_BASE, c.ena_off), c.ena_val);
        wr(reg_at<u32>(GPIO_CTRL_BASE, c.dir_off), c.dir_val);
    }
}

// DIR is left as it was; only the hardware-function bit is set and the mask bit cleared.
void gpio_config_hw(u32 pin) {
    if (!valid(pin)) return;
    set_pin_bit(pin, GPIO_AFSEL_REG);
    clr_pin_bit(pin, GPIO_MASK_REG);
}

void gpio_config_sw_in(u32 pin) {
    if (!valid(pin)) return;
    // DIR is cleared before AFSEL, so a pin leaving its hardware function is never under software
    // control as an output, even for one write.
    clr_pin_bit(pin, GPIO_DIR_REG);
    clr_pin_bit(pin, GPIO_AFSEL_REG);
    set_pin_bit(pin, GPIO_MASK_REG);
}

void gpio_config_sw_out(u32 pin) {
    if (!valid(pin)) return;
    // DIR is set before AFSEL is cleared and DATA is not touched, so the pin drives the level
    // already in its data bit; gpio_set or gpio_clr beforehand chooses that level.
    set_pin_bit(pin, GPIO_DIR_REG);
    clr_pin_bit(pin, GPIO_AFSEL_REG);
    set_pin_bit(pin, GPIO_MASK_REG);
}

void gpio_set(u32 pin) {
    if (valid(pin)) set_pin_bit(pin, GPIO_DATA_REG);
}

void gpio_clr(u32 pin) {
    if (valid(pin)) clr_pin_bit(pin, GPIO_DATA_REG);
}

int gpio_get(u32 pin) {
    // A refused pin reads 0, the same as a low pin.
    if (!valid(pin)) return 0;
    pin_loc p = locate(pin);
    return (rd(reg_at<u32>(p.base, GPIO_DATA_REG)) & p.bit) ? 1 : 0;
}

}  // extern "C"
