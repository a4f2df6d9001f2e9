// guest_memory: the one way device models reach guest memory (DMA), and the board's one pair of DMA entry
// points: read() is a device reading memory, write() a device writing memory. Every DMA model uses them and
// nothing else. Only DRAM is reachable; a transfer that would touch anything else is a model error. Each
// transfer is checked against the data cache first (sim/dcache.h): a device reading a dirty line, or writing
// one, is a model error, and lines it writes under the cache are marked for the core's next load.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "sim/bus.h"
#include "sim/dcache.h"

namespace sim {

class GuestMemory {
public:
    using Access = std::function<void(u32 addr, void* data, size_t len)>;

    // `read` and `write` move bytes of guest physical memory; [base, base + size) is the reachable DRAM.
    GuestMemory(u32 base, u32 size, Access read, std::function<void(u32, const void*, size_t)> write,
                DataCache& cache)
        : base_(base), size_(size), read_(std::move(read)), write_(std::move(write)), cache_(cache) {}

    // `who` names the DMA in model errors ("fio", "dma descriptor report", ...).
    void read(u32 addr, void* data, size_t len, const char* who) const {
        check(addr, len, who);
        cache_.device_reads(addr, len, who);
        read_(addr, data, len);
    }
    void write(u32 addr, const void* data, size_t len, const char* who) const {
        check(addr, len, who);
        cache_.device_writes(addr, len, who);
        write_(addr, data, len);
    }

    // Throws the model error of a DMA that would reach outside DRAM.
    void check(u32 addr, size_t len, const char* who) const {
        if (addr < base_ || addr - base_ > size_ || len > size_ - (addr - base_))
            throw ModelError(std::string(who) + ": DMA of " + std::to_string(len) + " bytes at " + hex32(addr) +
                             " reaches outside DRAM");
    }

private:
    u32 base_, size_;
    Access read_;
    std::function<void(u32, const void*, size_t)> write_;
    DataCache& cache_;
};

}  // namespace sim
