// uart: the polled 16550-style console UART. No interrupt, no buffer in memory, no FIFO use. Every output byte
// waits, without a bound, until the transmitter is completely empty. Nothing is translated: a line ends with
// whatever the caller prints.
#pragma once

#include "types.h"

inline constexpr u32 UART_BASE = 0x70005000;
inline constexpr u32 UART_RBR_REG = UART_BASE + 0x00;  // read: received byte
inline constexpr u32 UART_THR_REG = UART_BASE + 0x00;  // write: byte to transmit
inline constexpr u32 UART_DLL_REG = UART_BASE + 0x00;  // divisor low byte, divisor latch open
inline constexpr u32 UART_DLH_REG = UART_BASE + 0x04;  // divisor high byte, divisor latch open
inline constexpr u32 UART_LCR_REG = UART_BASE + 0x0c;  // line control
inline constexpr u32 UART_LSR_REG = UART_BASE + 0x14;  // line status

inline constexpr u8 UART_LCR_DLAB = 0x80;
inline constexpr u8 UART_LCR_8N1 = 0x03;
inline constexpr u32 UART_LSR_DATA_READY = 1u << 0;
inline constexpr u32 UART_LSR_TX_EMPTY = 1u << 6;

inline constexpr u32 UART_BAUD = 115200;
inline constexpr u32 UART_DIVISOR_BASE = 16 * UART_BAUD;  // 1843200
inline constexpr u8 ASCII_BS = 0x08;
inline constexpr u8 ASCII_ESC = 0x1b;

// Divisor for a UART clock of `clk` Hz: clk / (16 x 115200), rounded half up on its first decimal.
constexpr u32 uart_divisor(u32 clk) {
    u32 q = (clk * 10) / UART_DIVISOR_BASE;
    return q / 10 + (q % 10 > 4 ? 1 : 0);
}
static_assert(uart_divisor(24000000) == 13 && uart_divisor(24883200) == 14 && uart_divisor(24700000) == 13);

extern "C" {
void uart_init();
int uart_putchar(int c);
int uart_putstr(const char* s);  // bytes written; 0 for NULL or ""
void uart_putdec(u32 v);         // decimal without leading zeros; "?" above 1,000,000,000
void uart_puthex(u32 v);         // eight lowercase hex digits, no prefix
void uart_putbyte(u32 v);        // the low byte as two hex digits

void uart_getchar(char* c);
int uart_poll();
int uart_read();
void uart_flush_input();
int uart_getblock(char* buf, int len, int timeout_s);
int uart_getcmd(char* buf, int size, int timeout_s);
int uart_getstr(char* buf, int size, int timeout_s);
int uart_wait_escape(u32 ms);
}
