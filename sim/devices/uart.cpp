#include "sim/devices/uart.h"

#include <algorithm>

namespace sim {

namespace {
constexpr u32 LSR_DATA_READY = 1u << 0;
constexpr u32 LSR_THR_EMPTY = 1u << 5;
constexpr u32 LSR_TX_EMPTY = 1u << 6;
constexpr u64 NEVER = ~u64{0};
}  // namespace

// clang-format off
const std::vector<RegDef<Uart>> Uart::map = {
    // offset name        widths     reset  read               write
    {0x00, "RBR_THR_DLL", W8 | W32,  0,     &Uart::read_data,  &Uart::write_data},
    {0x04, "IER_DLH",     W8 | W32,  0,     &Uart::read_ier,   &Uart::write_ier},
    {0x08, "IIR_FCR",     W8 | W32,  0x01,  nullptr,           nullptr},
    {0x0c, "LCR",         W8 | W32,  0,     nullptr,           &Uart::write_lcr},
    {0x10, "MCR",         W8 | W32,  0,     nullptr,           nullptr},
    {0x14, "LSR",         W8 | W32,  0x60,  &Uart::read_lsr,   nullptr, true},
    {0x18, "MSR",         W8 | W32,  0,     nullptr,           nullptr, true},
    {0x1c, "SCR",         W8 | W32,  0,     nullptr,           nullptr},
};
// clang-format on

Uart::Uart(VirtualClock& clock, std::function<u64()> uart_clock_hz)
    : RegDevice(map), clock_(clock), uart_clock_hz_(std::move(uart_clock_hz)) {}

void Uart::receive(const std::string& bytes) {
    for (unsigned char c : bytes) rx_.push_back(c);
}

u64 Uart::char_time() const {
    u32 lcr = stored_lcr();
    u32 bits = 1 + (5 + (lcr & 3)) + ((lcr & 4) ? 2 : 1) + ((lcr & 8) ? 1 : 0);
    u64 hz = uart_clock_hz_();
    u64 baud_ticks = u64{16} * divisor() * bits;  // UART clock ticks per character
    return hz && baud_ticks ? VirtualClock::time_of_tick(baud_ticks, hz) : 0;
}

u32 Uart::read_data(const RegDef<Uart>&) {
    if (dlab()) return dll_;
    if (rx_.empty()) return 0;
    u32 w = rx_.front();
    rx_.pop_front();
    return w;
}

void Uart::write_data(const RegDef<Uart>&, u32 v) {
    if (dlab()) {
        dll_ = v & 0xff;
        divisor_set_ = true;
        setup_.push_back({"DLL", dll_});
        return;
    }
    if (!divisor_set_) throw ModelError("uart: byte transmitted before the baud divisor was set");
    lsr_seen_ = false;
    shift_on();
    if (holding_full_) throw ModelError("uart: byte written while the holding register is full");
    char c = static_cast<char>(v & 0xff);
    tx_.push_back(c);
    if (sink_) sink_(c);
    holding_full_ = true;
    holding_since_ = clock_.now();
    if (clock_.now() < shift_until_) ++held_bytes_;
    shift_on();
}

// Brings the transmitter up to the clock: a byte in the holding register moves to the shift register once that
// is empty, and is on the line for one character time from then.
void Uart::shift_on() {
    if (!holding_full_ || clock_.now() < shift_until_) return;
    u64 t = char_time();
    u64 start = std::max(shift_until_, holding_since_);
    holding_full_ = false;
    shift_until_ = t ? start + t : NEVER;  // with no UART clock the character never leaves
}

u32 Uart::read_ier(const RegDef<Uart>&) { return dlab() ? dlh_ : ier_; }

void Uart::write_ier(const RegDef<Uart>&, u32 v) {
    if (dlab()) {
        dlh_ = v & 0xff;
        setup_.push_back({"DLH", dlh_});
    } else {
        ier_ = v & 0xff;
    }
}

void Uart::write_lcr(const RegDef<Uart>& d, u32 v) {
    stored(d) = v & 0xff;
    setup_.push_back({"LCR", v & 0xff});
}

u32 Uart::read_lsr(const RegDef<Uart>&) {
    shift_on();
    u32 v = rx_.empty() ? 0 : LSR_DATA_READY;
    if (!holding_full_) v |= LSR_THR_EMPTY;
    if (!holding_full_ && clock_.now() >= shift_until_) v |= LSR_TX_EMPTY;
    // A program that reads the same status again is waiting for it to change: the clock moves to the next
    // change, which the next read sees. A single read moves nothing, so a program that goes on at bit 5 writes
    // its next byte while the shift register is still sending.
    const bool repeated = lsr_seen_ && v == last_lsr_;
    lsr_seen_ = true;
    last_lsr_ = v;
    if (repeated && !(v & LSR_TX_EMPTY) && shift_until_ != NEVER) clock_.advance_to(shift_until_);
    return v;
}

}  // namespace sim
