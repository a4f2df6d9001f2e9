// spi: a polled SPI master over the synchronous serial controller at 0x70002000, moving 16-bit frames through
// its 16-frame transmit and receive FIFOs, in the SPI, SSP and Microwire frame formats.
//
// Each channel (chip select) of controller 0 keeps its configuration in spi_ctrl_info, set by
// spi_master_config; a transfer on a channel uses it as it stands (a channel never configured is mode 0 with no
// serial clock). Three transfers: transmit only (spi_master_write), receive only (spi_master_read) and full
// duplex (spi_master_write_read, SPI and SSP formats only). Each queues up to 16 frames before it selects the
// slave, feeds the rest as room frees up, and ends with the controller deselected and disabled, whatever
// happened. Only controller 0, channels 0 to 7 and modes 0 to 8 exist here; anything else is refused before a
// register is touched. Every wait is bounded in polls (SSI_IDLE_POLLS, SSI_RECV_IDLE_POLLS); those bounds are
// link-time settings, a test build links smaller ones.
//
// spi_init, spi_slave_handler and spi_config_ena_pin_polarity have nothing to do on this board.
#pragma once

#include <stddef.h>

#include "types.h"

inline constexpr u32 SSI_BASE = 0x70002000;
inline constexpr u32 SSI_CTRL0_REG = SSI_BASE + 0x00;        // frame control, fields below
inline constexpr u32 SSI_CTRL1_REG = SSI_BASE + 0x04;        // receive only: frames to receive - 1
inline constexpr u32 SSI_ENABLE_REG = SSI_BASE + 0x08;       // 1 enabled, 0 disabled (FIFOs emptied)
inline constexpr u32 SSI_MW_CTRL_REG = SSI_BASE + 0x0c;      // Microwire control, fields below
inline constexpr u32 SSI_SLAVE_EN_REG = SSI_BASE + 0x10;     // 1 << channel selects, 0 deselects
inline constexpr u32 SSI_BAUD_REG = SSI_BASE + 0x14;         // serial clock divider (0: no serial clock)
inline constexpr u32 SSI_SEND_THRESH_REG = SSI_BASE + 0x18;  // transmit FIFO threshold
inline constexpr u32 SSI_RECV_THRESH_REG = SSI_BASE + 0x1c;  // receive FIFO threshold
inline constexpr u32 SSI_SEND_LEVEL_REG = SSI_BASE + 0x20;   // frames waiting in the transmit FIFO
inline constexpr u32 SSI_RECV_LEVEL_REG = SSI_BASE + 0x24;   // frames waiting in the receive FIFO
inline constexpr u32 SSI_STATUS_REG = SSI_BASE + 0x28;
inline constexpr u32 SSI_IRQ_MASK_REG = SSI_BASE + 0x2c;     // 1 = the status bit shows in SSI_IRQ_STATUS_REG
inline constexpr u32 SSI_IRQ_STATUS_REG = SSI_BASE + 0x30;
inline constexpr u32 SSI_IRQ_CLEAR_REG = SSI_BASE + 0x48;    // a read clears the interrupt status
inline constexpr u32 SSI_DATA_REG = SSI_BASE + 0x60;         // FIFO port: one frame in the low 16 bits

// SSI_CTRL0_REG fields.
inline constexpr u32 SSI_CTRL0_FRF_SHIFT = 4;    // frame format, 2 bits
inline constexpr u32 SSI_CTRL0_SCPH_SHIFT = 6;   // clock phase
inline constexpr u32 SSI_CTRL0_SCPOL_SHIFT = 7;  // clock polarity
inline constexpr u32 SSI_CTRL0_TMOD_SHIFT = 8;   // transfer mode, 2 bits
inline constexpr u32 SSI_CTRL0_CFS_SHIFT = 12;   // Microwire control frame size field
inline constexpr u32 SSI_TMOD_TX_RX = 0;
inline constexpr u32 SSI_TMOD_TX = 1;
inline constexpr u32 SSI_TMOD_RX = 2;

// SSI_MW_CTRL_REG fields.
inline constexpr u32 SSI_MW_SEQUENTIAL = 1u << 0;
inline constexpr u32 SSI_MW_DIR_SHIFT = 1;  // 1 transmit, 0 receive
inline constexpr u32 SSI_MW_BIT2_SHIFT = 2;

// SSI_STATUS_REG bits.
inline constexpr u32 SSI_STATUS_BUSY = 1u << 0;
inline constexpr u32 SSI_STATUS_TX_NOT_FULL = 1u << 1;
inline constexpr u32 SSI_STATUS_RX_NOT_EMPTY = 1u << 3;

// SSI_IRQ_STATUS_REG bits: the error of transmit and full-duplex transfers, the errors of an SPI or SSP receive.
inline constexpr u32 SSI_IRQ_TX_ERROR = 1u << 1;
inline constexpr u32 SSI_IRQ_RX_ERRORS = 0x1c;
// SSI_IRQ_MASK_REG values: transmit FIFO and transmit error; the receive errors.
inline constexpr u32 SSI_IRQ_MASK_TX = 0x3;
inline constexpr u32 SSI_IRQ_MASK_RX = SSI_IRQ_RX_ERRORS;

inline constexpr u32 SSI_FIFO_DEPTH = 16;

inline constexpr u32 SPI_CHANNEL_COUNT = 8;
inline constexpr u32 SPI_MODE_COUNT = 9;              // modes 0-3 SPI, 4 SSP, 5-8 Microwire
inline constexpr u32 SPI_BAUD_NONE = 0xffffffff;      // no serial clock divider: stored as 0
inline constexpr u8 SPI_FRM_SPI = 0;
inline constexpr u8 SPI_FRM_SSP = 1;
inline constexpr u8 SPI_FRM_MICROWIRE = 2;

// Serial clock divider for `baud` from an SSI clock of `clock` Hz: clock / baud raised to the next even
// number, kept to 16 bits; 0 for SPI_BAUD_NONE. Baud 0 is refused before this is reached.
constexpr u16 spi_divider(u32 clock, u32 baud) {
    return baud == SPI_BAUD_NONE ? 0 : static_cast<u16>((clock / baud + 1) & 0xfffe);
}
static_assert(spi_divider(13500000, 1000000) == 14 && spi_divider(13500000, 1125000) == 12);
static_assert(spi_divider(13500000, SPI_BAUD_NONE) == 0 && spi_divider(13500000, 27000000) == 0);

// One channel's configuration; record index = controller x 8 + channel (controller 0 only).
struct spi_chan_info {
    u8 mode;          // 0-8
    u8 cpol;          // (mode >> 1) & 1
    u8 cpha;          // mode & 1
    u8 frame_format;  // spi_frm_format[mode]
    u8 dfs;           // data frame size field: low nibble of the frame sizes
    u8 cfs;           // Microwire control frame size field: high nibble
    u16 divider;      // serial clock divider
    u32 baud;         // as configured
    u8 mw_ctrl_bit2;  // modes 5-8: (mode - 5) >> 1
    u8 mw_dir;        // 1 after a Microwire transmit set-up, 0 after a receive set-up
    u8 mw_sequential; // modes 5-8: (mode - 5) & 1
};
static_assert(sizeof(spi_chan_info) == 16);
static_assert(offsetof(spi_chan_info, frame_format) == 3 && offsetof(spi_chan_info, cfs) == 5);
static_assert(offsetof(spi_chan_info, divider) == 6 && offsetof(spi_chan_info, baud) == 8);
static_assert(offsetof(spi_chan_info, mw_ctrl_bit2) == 12 && offsetof(spi_chan_info, mw_sequential) == 14);

extern "C" {
extern spi_chan_info spi_ctrl_info[SPI_CHANNEL_COUNT];
extern const u8 spi_frm_format[SPI_MODE_COUNT];
extern const u8 spi_gpio_map[SPI_CHANNEL_COUNT];  // chip-select pin of each channel

// Link-time settings. SSI_IDLE_POLLS bounds every wait for the controller to go idle or for room in the
// transmit FIFO (default 0x10000000 polls); SSI_RECV_IDLE_POLLS the empty polls of the receive loops
// (default 0xffffffff).
extern const u32 SSI_IDLE_POLLS;
extern const u32 SSI_RECV_IDLE_POLLS;

void spi_init();
void spi_slave_handler();
void spi_config_ena_pin_polarity();

// Stores the channel's configuration and hands its chip-select pin to the controller. Nothing is stored, and
// nothing touched, for a controller other than 0, a channel above 7, a mode above 8 or a baud rate of 0.
void spi_master_config(u8 controller, u8 channel, u8 mode, u8 frame_sizes, u32 baud);

// Each returns 0, or -1 when the controller flagged an error, a wait ran out or the arguments name no channel
// (then no register is touched). The controller is left deselected and disabled.
[[nodiscard]] int spi_master_write(u8 controller, u8 channel, const u16* out_frames, u16 count);
// SPI and SSP: receives `count` frames into buf; -1 also on the receive time-out, with the frames received
// so far in buf. Microwire: buf holds the control words on entry (only buf[0] when sequential) and the frames
// received on return.
[[nodiscard]] int spi_master_read(u8 controller, u8 channel, u16* buf, u16 count);
// Sends out_count frames (then zeros) and stores the first in_count frames received; SPI and SSP channels
// only (a Microwire channel gives -1, nothing touched).
[[nodiscard]] int spi_master_write_read(u8 controller, u8 channel, const u16* out_frames, u16* in_frames,
                                        u16 out_count, u16 in_count);
}
