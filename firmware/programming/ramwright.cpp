// ramwright: main, the one entry of the programming run. The start-up code calls it once in system mode with
// the MMU, caches and zeroed .bss in place; it returns 0 and the core stops.
//
// The run: clocks and flash controller, console, partition devices, sector media (on the host the build names,
// ramwright_sm_host; none by default) and NAND; then every image the payload descriptor names, boot strap first,
// then ids 2..14, each validated, programmed and verified by flprog_prog; the report; the closing line. Its
// outcome is in the host result block.
#include <string.h>

#include "clock/util.h"
#include "nand/nand.h"
#include "programming/crc32.h"
#include "programming/firmfl.h"
#include "programming/partition.h"
#include "sdmmc/sm.h"
#include "src/bld/spi.h"
#include "src/bld/uart.h"

extern "C" {
// Image base (0xc0100000), a start-up data word.
extern const u32 firmware_start;
// The payload descriptor, right behind the last linked image.
extern const u8 __END_FIRMWARE_IMAGE__[];
// The sector-media host of this build (sm_host.cpp).
extern const int ramwright_sm_host;
// Optional hooks around the programming, linked only by builds that provide them.
__attribute__((weak)) int hook_pre_ramwright(u8* command);
__attribute__((weak)) int hook_post_ramwright(u8* command);
}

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

struct linked_image {
    partimg_header* header;
    s32 length;  // end - begin, the header included; no image when not above 0
};

linked_image image_of(const payload_descriptor* d, u32 id) {
    return {reinterpret_cast<partimg_header*>(firmware_start + d->begin[id]), static_cast<s32>(d->end[id] - d->begin[id])};
}

void record(u32 id, s32 length, int rc) {
    __ramwright_result.part_status[id] = part_status_word(static_cast<u32>(length), rc);
    if (rc == FLPROG_ERR_PROGRAM) __ramwright_result.failed_image_mask |= 1u << id;
}

// The header lines; nothing is printed for an image too short to hold a header.
void print_header(const linked_image& img) {
    if (static_cast<u32>(img.length) >= PARTIMG_HEADER_SIZE) output_header(img.header);
}

// Boot strap image with several variants: variant 0 is programmed; its CRC is shown over the body bytes that
// lie inside the image.
void choose_bst_variant(const linked_image& img) {
    partimg_header* h = img.header;
    if (static_cast<u32>(img.length) < PARTIMG_HEADER_SIZE || hdr_get(h, HDR_IMG_LEN) <= BST_VARIANT_THRESHOLD) return;
    u32 count = hdr_get(h, HDR_BST_COUNT);
    (void)bst_choose_variant0(h);
    const u8* body = reinterpret_cast<const u8*>(h) + PARTIMG_HEADER_SIZE;
    u32 crc = crc32(body, body_bytes_inside(h, static_cast<u32>(img.length)));
    uart_putstr("choose target bst image ");
    uart_putdec(0);
    uart_putstr(" in ");
    uart_putdec(count);
    uart_putstr("\r\n\tcrc32:\t\t0x");
    uart_puthex(crc);
    uart_putstr("\r\n\timg_len:\t");
    uart_putdec(hdr_get(h, HDR_IMG_LEN));
    uart_putstr("\r\n");
}

}  // namespace

extern "C" {

const char* const RAMWRIGHT_LOGO = RAMWRIGHT_BANNER;

int main() {
    u32 boot = rct_boot_from();

    clock_source_select(0);
    (void)rct_set_sd_pll(SD_CLK_BOOT_HZ);
    enable_fio_dma();
    (void)rct_reset_fio();
    fio_exit_random_mode();
    uart_init();
    uart_putstr(STR_CONSOLE_RESET);
    uart_putstr("\r\n");
    uart_putstr(RAMWRIGHT_LOGO);

    set_part_dev();
    if (boot & BOOT_DEV_SPI) spi_init();
    (void)sm_dev_init_flprog(ramwright_sm_host);
    (void)nand_dev_init();

    if (hook_pre_ramwright) {
        uart_putstr("\r\nhook_pre_ramwright\r\n");
        (void)hook_pre_ramwright(__ramwright_command);
    }

    memset(&__ramwright_result, 0, sizeof __ramwright_result);
    memset(&fw_prog_log, 0, sizeof fw_prog_log);
    const auto* desc = reinterpret_cast<const payload_descriptor*>(__END_FIRMWARE_IMAGE__);
    __ramwright_result.magic = RESULT_MAGIC;

    linked_image bst = image_of(desc, PART_BST);
    if (bst.length > 0) {
        uart_putstr(g_part_str[PART_BST]);
        uart_putstr(STR_CODE_FOUND);
        if (boot & BOOT_DEV_BST_MASK) {
            print_header(bst);
            choose_bst_variant(bst);
            int rc = flprog_prog(PART_BST, bst.header, static_cast<u32>(bst.length));
            record(PART_BST, bst.length, rc);
            output_failure(rc);
        } else if (boot & BOOT_DEV_SM_MASK) {
            record(PART_BST, bst.length, FLPROG_OK);
            output_failure(FLPROG_OK);
        } else {
            record(PART_BST, bst.length, FLPROG_ERR_MAGIC);
            output_failure(FLPROG_ERR_MAGIC);
        }
    }

    for (u32 id = PART_BLD; id < PART_FW_COUNT; ++id) {
        linked_image img = image_of(desc, id);
        if (img.length <= 0) continue;
        uart_putstr("\r\n");
        uart_putstr(g_part_str[id]);
        uart_putstr(STR_CODE_FOUND);
        print_header(img);
        int rc = flprog_prog(static_cast<int>(id), img.header, static_cast<u32>(img.length));
        record(id, img.length, rc);
        output_failure(rc);
    }

    uart_putstr(STR_REPORT_HEADING);
    for (u32 id = 0; id < PART_COUNT; ++id)
        if (id != PART_PTB) output_report(g_part_str[id], __ramwright_result.part_status[id]);

    if (hook_post_ramwright) {
        uart_putstr("\r\nhook_post_ramwright\r\n");
        (void)hook_post_ramwright(__ramwright_command);
    }

    output_media_failure();
    uart_putstr(STR_TERMINATED);
    return 0;
}

}  // extern "C"
