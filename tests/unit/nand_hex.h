// Hex text of bytes and words for the failure messages of the NAND unit tests.
#pragma once

#include <cstdio>
#include <string>

#include "types.h"

template <class T>
std::string hex_list(const T* v, size_t n) {
    std::string s;
    char b[12];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, sizeof(T) == 1 ? "%s%02x" : "%s%08x", i ? " " : "", static_cast<unsigned>(v[i]));
        s += b;
    }
    return s;
}
