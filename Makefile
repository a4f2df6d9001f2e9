# Thin entry points over CMake. `make run` builds everything and runs the programmer on the emulated board;
# `make test` builds everything and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# The sector-media host type main initialises: -1 (none), 3 or 11 (SD host 0), 4 (SD host 1).
SM_HOST ?= -1

.PHONY: all deps sm-host configure build run test bench clean image

all: build

deps:
	./tools/install-deps.sh

sm-host:
	@case "$(SM_HOST)" in -1|3|4|11) ;; *) echo "SM_HOST=$(SM_HOST) is not a sector-media host: use -1 (none), 3, 4 or 11" >&2; exit 2;; esac

configure: deps sm-host
	cmake -S . -B $(BUILD) -G Ninja -DRAMWRIGHT_SM_HOST=$(SM_HOST)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# A fresh S34ML02G1 with factory-bad blocks inside ptb, bld, pri, rom and the media area.
RUN_BAD_BLOCKS ?= 1,4,9,75,2040

run: build
	$(BUILD)/bin/ramwright-sim --bad-blocks $(RUN_BAD_BLOCKS) $(BUILD)/firmware/ramwright.elf

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bin/ramwright-bench

# make image MANIFEST=FILE OUT=DIR [SM_HOST=N]: DIR/ramwright.elf and DIR/ramwright.bin with the images of FILE,
# built in DIR/build apart from the default build.
image: deps sm-host
	@test -n "$(MANIFEST)" -a -n "$(OUT)" || { echo "usage: make image MANIFEST=FILE OUT=DIR [SM_HOST=N]" >&2; exit 2; }
	cmake -S firmware -B $(OUT)/build -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DRAMWRIGHT_MANIFEST=$(abspath $(MANIFEST)) -DRAMWRIGHT_OUT_DIR=$(abspath $(OUT)) \
	  -DRAMWRIGHT_SM_HOST=$(SM_HOST)
	cmake --build $(OUT)/build -j $(JOBS)

clean:
	rm -rf $(BUILD)
