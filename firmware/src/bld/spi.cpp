// spi: channel configuration and the three polled transfers (see spi.h).
//
// Every transfer runs the same frame: a bounded wait for the controller to be idle, the set-up with the
// controller disabled (frame control, Microwire control, divider, thresholds, interrupt mask), enable; its own
// first FIFO fill, slave select and feeding; then the same end: a bounded wait for idle, the error bits it
// cares for, the read that clears them, deselect, disable. A wait that runs out with the controller still busy
// skips straight to that end and fails the transfer.
#include "src/bld/spi.h"

#include "clock/util.h"
#include "reg.h"
#include "src/bld/gpio.h"
#include "wait.h"

extern "C" {

constinit spi_chan_info spi_ctrl_info[SPI_CHANNEL_COUNT] = {};

constexpr u8 spi_frm_format[SPI_MODE_COUNT] = {
    SPI_FRM_SPI, SPI_FRM_SPI, SPI_FRM_SPI, SPI_FRM_SPI, SPI_FRM_SSP,
    SPI_FRM_MICROWIRE, SPI_FRM_MICROWIRE, SPI_FRM_MICROWIRE, SPI_FRM_MICROWIRE};

constexpr u8 spi_gpio_map[SPI_CHANNEL_COUNT] = {5, 6, 48, 49, 88, 89, 90, 91};

}  // extern "C"

namespace {

constexpr Reg<u32> ssi_ctrl0{SSI_CTRL0_REG};
constexpr Reg<u32> ssi_ctrl1{SSI_CTRL1_REG};
constexpr Reg<u32> ssi_enable{SSI_ENABLE_REG};
constexpr Reg<u32> ssi_mw_ctrl{SSI_MW_CTRL_REG};
constexpr Reg<u32> ssi_slave_en{SSI_SLAVE_EN_REG};
constexpr Reg<u32> ssi_baud{SSI_BAUD_REG};
constexpr Reg<u32> ssi_send_thresh{SSI_SEND_THRESH_REG};
constexpr Reg<u32> ssi_recv_thresh{SSI_RECV_THRESH_REG};
constexpr Reg<u32> ssi_send_level{SSI_SEND_LEVEL_REG};
constexpr Reg<u32> ssi_recv_level{SSI_RECV_LEVEL_REG};
constexpr Reg<u32> ssi_status{SSI_STATUS_REG};
constexpr Reg<u32> ssi_irq_mask{SSI_IRQ_MASK_REG};
constexpr Reg<u32> ssi_irq_status{SSI_IRQ_STATUS_REG};
constexpr Reg<u32> ssi_irq_clear{SSI_IRQ_CLEAR_REG};
constexpr Reg<u32> ssi_data{SSI_DATA_REG};

constexpr u8 SPI_CONTROLLER_0 = 0;
constexpr u8 SPI_FIRST_MICROWIRE_MODE = 5;

static_assert(spi_frm_format[3] == SPI_FRM_SPI && spi_frm_format[4] == SPI_FRM_SSP &&
              spi_frm_format[SPI_FIRST_MICROWIRE_MODE] == SPI_FRM_MICROWIRE);

constexpr u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }
constexpr u32 max_u32(u32 a, u32 b) { return a > b ? a : b; }

// The record of a served channel, or null: nothing past the table is ever read.
spi_chan_info* channel_info(u8 controller, u8 channel) {
    if (controller != SPI_CONTROLLER_0 || channel >= SPI_CHANNEL_COUNT) return nullptr;
    return &spi_ctrl_info[channel];
}

// What a transfer writes besides its frames.
struct transfer_setup {
    u32 tmod;         // SSI_TMOD_*
    u32 send_thresh;
    u32 recv_thresh;
    u32 irq_mask;
    u32 error_bits;   // the interrupt status bits that fail it
};

// Waits until the transmit FIFO is empty and the controller idle, at most SSI_IDLE_POLLS polls. The bound
// reached with the busy bit clear still counts as idle; false only when the controller stayed busy.
bool wait_idle() {
    if (wait_until([] { return rd(ssi_send_level) == 0 && (rd(ssi_status) & SSI_STATUS_BUSY) == 0; },
                   PollLimit{SSI_IDLE_POLLS}))
        return true;
    return (rd(ssi_status) & SSI_STATUS_BUSY) == 0;
}

// Waits for room in the transmit FIFO, at most SSI_IDLE_POLLS polls.
bool wait_room() {
    return wait_until([] { return (rd(ssi_status) & SSI_STATUS_TX_NOT_FULL) != 0; }, PollLimit{SSI_IDLE_POLLS});
}

// Set-up with the controller idle and disabled, then enabled; false when it never went idle.
bool begin_transfer(spi_chan_info& c, const transfer_setup& s) {
    if (!wait_idle()) return false;
    wr(ssi_enable, 0);
    wr(ssi_ctrl0, c.dfs | u32{c.frame_format} << SSI_CTRL0_FRF_SHIFT | u32{c.cpha} << SSI_CTRL0_SCPH_SHIFT |
                      u32{c.cpol} << SSI_CTRL0_SCPOL_SHIFT | s.tmod << SSI_CTRL0_TMOD_SHIFT |
                      u32{c.cfs} << SSI_CTRL0_CFS_SHIFT);
    if (c.frame_format == SPI_FRM_MICROWIRE) {
        c.mw_dir = s.tmod == SSI_TMOD_TX ? 1 : 0;
        wr(ssi_mw_ctrl, c.mw_sequential | u32{c.mw_dir} << SSI_MW_DIR_SHIFT | u32{c.mw_ctrl_bit2} << SSI_MW_BIT2_SHIFT);
    }
    wr(ssi_baud, c.divider);
    wr(ssi_send_thresh, s.send_thresh);
    wr(ssi_recv_thresh, s.recv_thresh);
    wr(ssi_irq_mask, s.irq_mask);
    wr(ssi_enable, 1);
    return true;
}

// The end of every transfer. `ran_out`: a wait of the transfer ran out with the controller busy, so there is
// no waiting for idle. The error bits are cleared in any case, so that none is left for the next transfer.
int end_transfer(const transfer_setup& s, bool ran_out) {
    bool idle = !ran_out && wait_idle();
    u32 errors = rd(ssi_irq_status) & s.error_bits;
    (void)rd(ssi_irq_clear);
    wr(ssi_slave_en, 0);
    wr(ssi_enable, 0);
    return idle && errors == 0 ? 0 : -1;
}

void select(u8 channel) { wr(ssi_slave_en, 1u << channel); }

// Takes at most one received frame for each frame fed: stored while fewer than `want` are, else read and
// dropped (without looking at the level: a read of an empty FIFO returns nothing of use).
void receive_step(u16* in, u32 want, u32& stored) {
    if (stored < want) {
        if (rd(ssi_recv_level) != 0) in[stored++] = static_cast<u16>(rd(ssi_data));
    } else {
        (void)rd(ssi_data);
    }
}

// A poll bound shared by several waits.
struct SharedPolls {
    PollLimit& budget;
    bool expired() { return budget.expired(); }
};

int read_spi(spi_chan_info& c, u8 channel, u16* buf, u16 count) {
    const transfer_setup s{SSI_TMOD_RX, 15, 0, SSI_IRQ_MASK_RX, SSI_IRQ_RX_ERRORS};
    wr(ssi_ctrl1, static_cast<u32>(count) - 1);
    if (!begin_transfer(c, s)) return end_transfer(s, true);
    wr(ssi_data, 0);  // starts the receive; the frame is not sent
    select(channel);
    for (u32 stored = 0; stored < count; ++stored) {
        // The empty-poll count starts again with every frame received.
        if (!wait_until([] { return (rd(ssi_status) & SSI_STATUS_RX_NOT_EMPTY) != 0 && rd(ssi_recv_level) != 0; },
                        PollLimit{SSI_RECV_IDLE_POLLS})) {
            (void)end_transfer(s, false);
            return -1;  // receive time-out
        }
        buf[stored] = static_cast<u16>(rd(ssi_data));
    }
    return end_transfer(s, false);
}

int read_microwire(spi_chan_info& c, u8 channel, u16* buf, u16 count) {
    const transfer_setup s{SSI_TMOD_RX, 15, 0, SSI_IRQ_MASK_TX, SSI_IRQ_TX_ERROR};
    wr(ssi_ctrl1, static_cast<u32>(count) - 1);
    if (!begin_transfer(c, s)) return end_transfer(s, true);
    const u32 words = c.mw_sequential ? 1 : count;  // control words, from buf
    const u32 first = min_u32(words, SSI_FIFO_DEPTH);
    for (u32 i = 0; i < first; ++i) wr(ssi_data, buf[i]);
    select(channel);
    u32 stored = 0;
    for (u32 i = first; i < words; ++i) {
        if (!wait_room()) return end_transfer(s, true);
        wr(ssi_data, buf[i]);  // not yet overwritten: at most one frame is stored per word written
        receive_step(buf, count, stored);
    }
    // The drain's empty polls count against one bound for all the frames; running out is no error here.
    PollLimit empty{SSI_RECV_IDLE_POLLS};
    while (stored < count && wait_until([] { return rd(ssi_recv_level) != 0; }, SharedPolls{empty}))
        buf[stored++] = static_cast<u16>(rd(ssi_data));
    return end_transfer(s, false);
}

}  // namespace

extern "C" {

void spi_init() {}

void spi_slave_handler() {}

void spi_config_ena_pin_polarity() {}

void spi_master_config(u8 controller, u8 channel, u8 mode, u8 frame_sizes, u32 baud) {
    spi_chan_info* c = channel_info(controller, channel);
    if (!c || mode >= SPI_MODE_COUNT || baud == 0) return;
    c->mode = mode;
    c->cpol = (mode >> 1) & 1;
    c->cpha = mode & 1;
    c->baud = baud;
    c->dfs = frame_sizes & 0xf;
    c->cfs = frame_sizes >> 4;
    if (mode >= SPI_FIRST_MICROWIRE_MODE) {
        c->mw_ctrl_bit2 = static_cast<u8>((mode - SPI_FIRST_MICROWIRE_MODE) >> 1);
        c->mw_sequential = (mode - SPI_FIRST_MICROWIRE_MODE) & 1;
    }
    c->frame_format = spi_frm_format[mode];
    c->divider = spi_divider(get_ssi_freq_hz(), baud);
    gpio_config_hw(spi_gpio_map[channel]);
}

int spi_master_write(u8 controller, u8 channel, const u16* out_frames, u16 count) {
    spi_chan_info* c = channel_info(controller, channel);
    if (!c) return -1;
    const u32 first = min_u32(count, SSI_FIFO_DEPTH);
    const transfer_setup s{SSI_TMOD_TX, static_cast<u8>(first - 1), 7, SSI_IRQ_MASK_TX, SSI_IRQ_TX_ERROR};
    if (!begin_transfer(*c, s)) return end_transfer(s, true);
    for (u32 i = 0; i < first; ++i) wr(ssi_data, out_frames[i]);
    select(channel);
    for (u32 i = first; i < count; ++i) {
        if (!wait_room()) return end_transfer(s, true);
        wr(ssi_data, out_frames[i]);
    }
    return end_transfer(s, false);
}

int spi_master_read(u8 controller, u8 channel, u16* buf, u16 count) {
    spi_chan_info* c = channel_info(controller, channel);
    if (!c) return -1;
    return c->frame_format == SPI_FRM_MICROWIRE ? read_microwire(*c, channel, buf, count)
                                                : read_spi(*c, channel, buf, count);
}

int spi_master_write_read(u8 controller, u8 channel, const u16* out_frames, u16* in_frames, u16 out_count,
                          u16 in_count) {
    spi_chan_info* c = channel_info(controller, channel);
    if (!c || c->frame_format > SPI_FRM_SSP) return -1;
    const transfer_setup s{SSI_TMOD_TX_RX, 15, 0, SSI_IRQ_MASK_TX, SSI_IRQ_TX_ERROR};
    if (!begin_transfer(*c, s)) return end_transfer(s, true);
    const u32 total = max_u32(out_count, in_count);
    const u32 first = min_u32(total, SSI_FIFO_DEPTH);
    const u32 out_first = min_u32(out_count, SSI_FIFO_DEPTH);
    for (u32 i = 0; i < out_first; ++i) wr(ssi_data, out_frames[i]);
    for (u32 i = out_first; i < first; ++i) wr(ssi_data, 0);
    select(channel);
    u32 stored = 0;
    for (u32 i = first; i < total; ++i) {
        if (!wait_room()) return end_transfer(s, true);
        wr(ssi_data, i < out_count ? out_frames[i] : 0);
        receive_step(in_frames, in_count, stored);
    }
    // Drain: the empty-poll count starts again whenever frames are found.
    while (stored < in_count) {
        u32 n = 0;
        if (!wait_until([&n] { return (n = rd(ssi_recv_level)) != 0; }, PollLimit{SSI_RECV_IDLE_POLLS})) break;
        for (; n > 0; --n) {
            u16 f = static_cast<u16>(rd(ssi_data));
            if (stored < in_count) in_frames[stored++] = f;
        }
    }
    return end_transfer(s, false);
}

}  // extern "C"
