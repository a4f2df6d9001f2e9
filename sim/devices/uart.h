// Uart: the 16550-style console UART at 0x70005000, registers 4 bytes apart. Decodes the divisor latch (LCR bit
// 7), so divisor bytes never reach the console. No FIFO: the transmitter is a holding register in front of a
// shift register. A byte written to the holding register moves on to the shift register at once when that is
// empty, else as soon as it empties; the shift register then sends it for one character time at the programmed
// baud rate. LSR bit 5 (holding register empty) is set as soon as the holding register has passed its byte on;
// bit 6 (transmitter empty) only when the shift register is empty too. A second read of LSR with the same
// status while the transmitter is busy (a poll) moves the clock to the next moment it changes. Refused as model errors: a byte written while the holding
// register is still full, and a byte transmitted before the divisor was ever set. Without a UART clock (or with
// a divisor of 0) a character never leaves the shift register, so a program waiting for the transmitter waits
// for ever.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace sim {

class Uart : public RegDevice<Uart> {
public:
    static constexpr u32 BASE = 0x70005000;

    Uart(VirtualClock& clock, std::function<u64()> uart_clock_hz);

    const char* name() const override { return "uart"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

    // Every transmitted byte, in order, exactly.
    const std::string& transmitted() const { return tx_; }
    void on_transmit(std::function<void(char)> sink) { sink_ = std::move(sink); }

    // Bytes that had to wait in the holding register for the shift register (written while it was sending).
    u64 held_bytes() const { return held_bytes_; }

    // Received words waiting for the program (bit 31 marks a receive failure).
    void receive(const std::string& bytes);
    void receive_word(u32 word) { rx_.push_back(word); }
    size_t rx_waiting() const { return rx_.size(); }

    u32 divisor() const { return dll_ | dlh_ << 8; }
    u32 lcr() const { return stored_lcr(); }
    // Line-control and divisor writes in order, as (register name, value).
    const std::vector<std::pair<std::string, u32>>& setup_writes() const { return setup_; }

private:
    static const std::vector<RegDef<Uart>> map;

    u32 read_data(const RegDef<Uart>&);
    void write_data(const RegDef<Uart>&, u32 v);
    u32 read_ier(const RegDef<Uart>&);
    void write_ier(const RegDef<Uart>&, u32 v);
    void write_lcr(const RegDef<Uart>&, u32 v);
    u32 read_lsr(const RegDef<Uart>&);

    bool dlab() const { return stored_lcr() & 0x80; }
    u32 stored_lcr() const { return reg(0x0c); }
    u64 char_time() const;
    void shift_on();

    VirtualClock& clock_;
    std::function<u64()> uart_clock_hz_;
    std::function<void(char)> sink_;
    std::string tx_;
    std::deque<u32> rx_;
    std::vector<std::pair<std::string, u32>> setup_;
    u32 dll_ = 0, dlh_ = 0, ier_ = 0;
    bool divisor_set_ = false;
    bool holding_full_ = false;
    u64 holding_since_ = 0;
    u64 shift_until_ = 0;  // the shift register is empty from this time on
    u64 held_bytes_ = 0;
    bool lsr_seen_ = false;  // LSR was read since the last transmitted byte, last_lsr_ the value
    u32 last_lsr_ = 0;
};

}  // namespace sim
