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
	$(BUILD)/bin/ramwright-sim $(if $(strip $(RUN_BAD_BLOCKS)),--bad-blocks $(RUN_BAD_BLOCKS)) $(BUILD)/firmware/ramwright.elf

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bin/ramwright-bench
	bench/image_build.sh

# make image MANIFEST=FILE OUT=DIR: DIR/ramwright.elf and DIR/ramwright.bin with the images of FILE, linked against
# the code the default build compiled (built first when it is missing or out of date); only the payload is packed
# and linked. The firmware build's output goes to $(BUILD)/image-firmware.log and is shown only when it fails.
image: deps
	@test -n "$(MANIFEST)" -a -n "$(OUT)" || { echo "usage: make image MANIFEST=FILE OUT=DIR" >&2; exit 2; }
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target firmware > $(BUILD)/image-firmware.log 2>&1 || \
	  { cat $(BUILD)/image-firmware.log; echo "make image: the firmware build failed" >&2; exit 1; }
	@python3 tools/link_image.py --kit $(BUILD)/firmware/image-kit.json --manifest $(MANIFEST) --out-dir $(OUT)

clean:
	rm -rf $(BUILD)
