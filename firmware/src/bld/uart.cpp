// uart: console output and input on the 16550-style UART.
//
// Output and uart_getchar read the line status as a byte; the other input routines read status and data as
// 32-bit words, and a received word with bit 31 set is a failure that they return as their (negative) result.
// Input time-outs count the timer module's ticks, which advance only when its handlers are attached.
#include "src/bld/uart.h"

#include "clock/util.h"
#include "reg.h"
#include "src/bld/timer.h"
#include "wait.h"

namespace {

constexpr Reg<u8> uart_thr{UART_THR_REG};
constexpr Reg<u8> uart_dll{UART_DLL_REG};
constexpr Reg<u8> uart_dlh{UART_DLH_REG};
constexpr Reg<u8> uart_lcr{UART_LCR_REG};
constexpr Reg<u8> uart_lsr8{UART_LSR_REG};
constexpr Reg<u32> uart_lsr32{UART_LSR_REG};
constexpr Reg<u8> uart_rbr8{UART_RBR_REG};
constexpr Reg<u32> uart_rbr32{UART_RBR_REG};

constexpr u32 ASCII_CR = 0x0d;
constexpr u32 ASCII_LF = 0x0a;
constexpr u32 TICKS_PER_SECOND = 10;  // timer 1 ticks every 100 ms
constexpr u32 decimal_powers[10] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                    10000u,      1000u,      100u,      10u,      1u};

void transmit(u8 c) {
    (void)wait_until([] { return (rd(uart_lsr8) & UART_LSR_TX_EMPTY) != 0; });
    wr(uart_thr, c);
}

void put_hex_digits(u32 v, int top_shift) {
    for (int shift = top_shift; shift >= 0; shift -= 4) {
        u32 nibble = (v >> shift) & 0xf;
        transmit(static_cast<u8>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10));
    }
}

// Outcome of receiving one character for the line and block readers.
struct rx_result {
    enum { got, timed_out, failed } kind;
    int value;  // the received word, or the failure result
};

// The time-out (timeout_s > 0) bounds the whole call: the caller resets the tick count once at its start.
struct Timer1Wait {
    int timeout_s;
    bool expired() const {
        return timeout_s > 0 && timer_get_count(1) > static_cast<u32>(timeout_s) * TICKS_PER_SECOND;
    }
};

rx_result receive(int timeout_s) {
    if (!wait_until([] { return (rd(uart_lsr32) & UART_LSR_DATA_READY) != 0; }, Timer1Wait{timeout_s}))
        return {rx_result::timed_out, 0};
    if (!(rd(uart_lsr32) & UART_LSR_DATA_READY)) return {rx_result::failed, -1};
    u32 word = rd(uart_rbr32);
    if (word & 0x80000000u) return {rx_result::failed, static_cast<int>(word)};
    return {rx_result::got, static_cast<int>(word)};
}

bool is_line_end(int c) { return c == ASCII_CR || c == ASCII_LF; }

// The line readers: `echo` selects the editor (echo, backspace, failure line feed), otherwise the silent
// reader (line ends before the first character skipped).
int get_line(char* buf, int size, int timeout_s, bool echo) {
    timer_reset_count(1);
    if (size <= 0) return 0;
    int count = 0;
    while (count < size - 1) {
        rx_result r = receive(timeout_s);
        if (r.kind == rx_result::timed_out) {
            buf[count] = 0;
            return count;
        }
        if (r.kind == rx_result::failed) {
            buf[count] = 0;
            if (echo) uart_putstr("\n");
            return r.value;
        }
        int c = r.value;
        if (is_line_end(c)) {
            if (!echo && count == 0) continue;
            buf[count] = 0;
            if (echo) uart_putstr("\r\n");
            return count;
        }
        if (echo && c == ASCII_BS) {
            if (count > 0) {
                uart_putstr("\b \b");
                --count;
            }
            continue;
        }
        buf[count++] = static_cast<char>(c);
        if (echo) uart_putchar(c);
    }
    buf[size - 1] = 0;
    return size - 1;
}

}  // namespace

extern "C" {

void uart_init() {
    (void)rct_set_uart_pll();
    u32 divisor = uart_divisor(get_uart_freq_hz());
    wr(uart_lcr, UART_LCR_DLAB);
    wr(uart_dll, static_cast<u8>(divisor & 0xff));
    wr(uart_dlh, u8{0});
    wr(uart_lcr, UART_LCR_8N1);
}

int uart_putchar(int c) {
    transmit(static_cast<u8>(c));
    return c & 0xff;
}

int uart_putstr(const char* s) {
    if (!s) return 0;
    int n = 0;
    for (; s[n]; ++n) transmit(static_cast<u8>(s[n]));
    return n;
}

void uart_putdec(u32 v) {
    if (v > 1000000000u) {
        transmit('?');
        return;
    }
    bool printed = false;
    for (u32 divisor : decimal_powers) {
        u32 digit = 0;
        while (v >= divisor) {  // counting multiples: no division
            v -= divisor;
            ++digit;
        }
        if (digit || printed || divisor == 1) {
            transmit(static_cast<u8>('0' + digit));
            printed = true;
        }
    }
}

void uart_puthex(u32 v) { put_hex_digits(v, 28); }

void uart_putbyte(u32 v) { put_hex_digits(v, 4); }

void uart_getchar(char* c) {
    (void)wait_until([] { return (rd(uart_lsr8) & UART_LSR_DATA_READY) != 0; });
    *c = static_cast<char>(rd(uart_rbr8));
}

int uart_poll() { return static_cast<int>(rd(uart_lsr32) & UART_LSR_DATA_READY); }

int uart_read() {
    if (!(rd(uart_lsr32) & UART_LSR_DATA_READY)) return -1;
    return static_cast<int>(rd(uart_rbr32));
}

void uart_flush_input() {
    while (rd(uart_lsr32) & UART_LSR_DATA_READY) (void)rd(uart_rbr32);
}

int uart_getblock(char* buf, int len, int timeout_s) {
    timer_reset_count(1);
    if (len <= 0) return 0;
    for (int count = 0; count < len; ++count) {
        rx_result r = receive(timeout_s);
        if (r.kind == rx_result::timed_out) return count;
        if (r.kind == rx_result::failed) return r.value;
        buf[count] = static_cast<char>(r.value);
    }
    return len;
}

int uart_getcmd(char* buf, int size, int timeout_s) { return get_line(buf, size, timeout_s, true); }

int uart_getstr(char* buf, int size, int timeout_s) { return get_line(buf, size, timeout_s, false); }

int uart_wait_escape(u32 ms) {
    timer_reset_count(2);
    timer_enable(2);
    int found = 0;
    while (!found && timer_get_count(2) < ms) {
        if (!(rd(uart_lsr32) & UART_LSR_DATA_READY) || !(rd(uart_lsr32) & UART_LSR_DATA_READY)) continue;
        u32 word = rd(uart_rbr32);
        found = word == ASCII_LF || word == ASCII_CR || word == ASCII_ESC;
    }
    timer_disable(2);
    return found;
}

}  // extern "C"
