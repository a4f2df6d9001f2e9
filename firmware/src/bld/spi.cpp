// spi: the SPI master's set-up entry (see spi.h).
#include "src/bld/spi.h"

extern "C" void spi_init() {}
