# Thin entry points over CMake. `make run` builds everything and runs the programmer on the emulated board;
# `make test` builds everything and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean image

all: build

deps:
	./tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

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

# make image MANIFEST=FILE OUT=DIR: DIR/ramwright.elf and DIR/ramwright.bin with the images of FILE, built in
# DIR/build apart from the default build.
image: deps
	@test -n "$(MANIFEST)" -a -n "$(OUT)" || { echo "usage: make image MANIFEST=FILE OUT=DIR" >&2; exit 2; }
	cmake -S firmware -B $(OUT)/build -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DRAMWRIGHT_MANIFEST=$(abspath $(MANIFEST)) -DRAMWRIGHT_OUT_DIR=$(abspath $(OUT))
	cmake --build $(OUT)/build -j $(JOBS)

clean:
	rm -rf $(BUILD)
