// ramwright: main, the one entry of the programming run. The start-up code calls it once in system mode with
// the MMU, caches and zeroed .bss in place; it returns 0 and the core stops.
#include <string.h>

#include "clock/util.h"
#include "programming/firmfl.h"
#include "src/bld/uart.h"

namespace {

#define RULE "------------------------------------------------------"
constexpr char RAMWRIGHT_BANNER[] =
    "\r\n"
    RULE "\r\n"
    "In-memory Firmware Flash Programming Utility (ramwright)\r\n"
    "Writes and verifies the linked firmware images\r\n"
    RULE "\r\n";
#undef RULE
static_assert(sizeof("------------------------------------------------------") - 1 == 54);

}  // namespace

extern "C" {

const char* const RAMWRIGHT_LOGO = RAMWRIGHT_BANNER;

int main() {
    u32 boot = rct_boot_from();
    (void)boot;

    clock_source_select(0);
    (void)rct_set_sd_pll(SD_CLK_BOOT_HZ);
    enable_fio_dma();
    (void)rct_reset_fio();
    fio_exit_random_mode();
    uart_init();
    uart_putstr("\x1b[4l");
    uart_putstr("\r\n");
    uart_putstr(RAMWRIGHT_LOGO);

    memset(&__ramwright_result, 0, sizeof __ramwright_result);
    __ramwright_result.magic = RESULT_MAGIC;
    return 0;
}

}  // extern "C"
