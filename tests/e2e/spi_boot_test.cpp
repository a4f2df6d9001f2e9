// A boot from the serial PROM: main calls spi_init, which has nothing to set up on this board, so the run goes
// on to its end without a single access to the SSI; other boot devices do not call it.
#include <gtest/gtest.h>

#include "tests/support/firmware.h"
#include "tests/support/programmer.h"

using namespace sim;

namespace {

TEST(SpiBoot, MainCallsSpiInitOnlyWhenTheChipBootsFromTheSerialProm) {
    struct {
        BootDevice boot;
        const char* name;
        bool calls;
    } cases[] = {{BootDevice::spi, "spi", true}, {BootDevice::sd, "sd", false}, {BootDevice::none, "none", false}};
    for (const auto& c : cases) {
        BoardConfig config;
        config.boot = c.boot;
        auto b = test::make_board(config);
        RunResult r = b->run_to("spi_init");
        EXPECT_EQ(r.ok(), c.calls) << c.name << ": " << r.detail;
    }
}

TEST(SpiBoot, TheRunEndsWithoutTouchingTheSsi) {
    BoardConfig config;
    config.boot = BootDevice::spi;
    auto b = test::make_board(config);
    b->bus().start_log();
    ASSERT_TRUE(test::run_ok(*b));
    size_t ssi = 0;
    for (const Access& a : b->bus().log()) ssi += a.addr >= Ssi::BASE && a.addr < Ssi::BASE + 0x1000;
    EXPECT_EQ(ssi, 0u);
    const std::string end = "\r\n\t- Program Terminated -\r\n";
    ASSERT_GE(b->console().size(), end.size());
    EXPECT_EQ(b->console().substr(b->console().size() - end.size()), end);
}

}  // namespace
