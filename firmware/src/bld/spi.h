// spi: the SPI master over the synchronous serial controller at 0x70002000. Only its set-up entry is part of
// this build: nothing configures a channel or starts a transfer.
#pragma once

extern "C" {
// Called when the chip boots from the serial PROM; there is nothing to set up.
void spi_init();
}
