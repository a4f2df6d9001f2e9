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
	$(BUILD)/bin/ramwright-sim $(if $(strip $(RUN_BAD_BLOCKS)),--bad-blocks $(RUN_BAD_BLOCKS)) $(BUILD)/firmware/ramwright.elf

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bin/ramwright-bench
	bench/image_build.sh

# make image MANIFEST=FILE OUT=DIR [SM_HOST=N]: DIR/ramwright.elf and DIR/ramwright.bin with the images of FILE,
# linked against the code the default build compiled (built first when it is missing or out of date); only the
# payload is packed and linked, with DIR/sm_host.cpp defining the sector-media host when SM_HOST is not -1. The
# firmware build's output goes to $(BUILD)/image-firmware.log and is shown only when it fails.
SM_HOST_SOURCE = $(if $(filter-out -1,$(SM_HOST)),$(OUT)/sm_host.cpp)
image: deps sm-host
	@test -n "$(MANIFEST)" -a -n "$(OUT)" || { echo "usage: make image MANIFEST=FILE OUT=DIR [SM_HOST=N]" >&2; exit 2; }
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target firmware > $(BUILD)/image-firmware.log 2>&1 || \
	  { cat $(BUILD)/image-firmware.log; echo "make image: the firmware build failed" >&2; exit 1; }
	@$(if $(SM_HOST_SOURCE),mkdir -p $(OUT) && printf 'extern "C" const int ramwright_sm_host = %s;\n' $(SM_HOST) > $(SM_HOST_SOURCE))
	@python3 tools/link_image.py --kit $(BUILD)/firmware/image-kit.json --manifest $(MANIFEST) --out-dir $(OUT) \
	  $(SM_HOST_SOURCE)

clean:
	rm -rf $(BUILD)
