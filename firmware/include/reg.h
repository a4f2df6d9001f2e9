// reg: the one way to reach a device register. A register is its address and its access width (the type);
// every driver lists its registers once as constants of these types. Accesses are volatile and happen exactly
// as written, in program order (the peripheral range is mapped strongly ordered).
#pragma once

#include "types.h"

template <class T>
struct Reg {
    u32 addr;
};

// The value's type follows the register's, never the other way round.
template <class T>
struct reg_value {
    using type = T;
};
template <class T>
using reg_value_t = typename reg_value<T>::type;

template <class T>
inline T rd(Reg<T> r) {
    return *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(r.addr));
}

template <class T>
inline void wr(Reg<T> r, reg_value_t<T> v) {
    *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(r.addr)) = v;
}

// Read-modify-write of the bits in `mask`: one read, one write.
template <class T>
inline void set_bits(Reg<T> r, reg_value_t<T> mask) {
    wr(r, static_cast<T>(rd(r) | mask));
}

template <class T>
inline void clr_bits(Reg<T> r, reg_value_t<T> mask) {
    wr(r, static_cast<T>(rd(r) & ~mask));
}

// Register at `base` + `off`, for register blocks that repeat at several bases.
template <class T>
constexpr Reg<T> reg_at(u32 base, u32 off) {
    return Reg<T>{base + off};
}
