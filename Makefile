# Thin entry points over CMake. `make run` builds the programmer and the emulated board's command line and runs
# the programmer on a fresh emulated flash; `make test` builds everything and runs every test.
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

# A fresh S34ML02G1 with factory-bad blocks inside ptb, bld, pri, rom and the media area, and with SM_HOST a
# fresh SD card (4 GiB SDHC) on the host it names, booted from; both are kept in $(RUN_DIR) after the run.
RUN_BAD_BLOCKS ?= 1,4,9,75,2040
RUN_DIR = $(BUILD)/run
RUN_NAND = $(RUN_DIR)/nand.bin
RUN_CARD = $(RUN_DIR)/card.img
RUN_ELF = $(BUILD)/firmware/ramwright.elf
RUN_SD_HOST = $(if $(filter 4,$(SM_HOST)),1,0)
RUN_MEDIA = --nand $(RUN_NAND)$(if $(filter-out -1,$(SM_HOST)), --boot sd --sd $(RUN_CARD) --sd-host $(RUN_SD_HOST))
RUN_SIM = $(BUILD)/bin/ramwright-sim $(RUN_MEDIA) $(if $(strip $(RUN_BAD_BLOCKS)),--bad-blocks $(RUN_BAD_BLOCKS)) \
  $(RUN_ELF)

# tools/fresh_run.py holds $(RUN_DIR) (a flock on the folder) from before the removal to the last line, so a
# second make run on it at once is refused, naming the first. The old media go first, with the leftovers of saves
# beside them, unless another run holds one: then that run is named and nothing is removed. The last line names the
# simulator's status and the media this run made and saved, and only those: one it made and never saved (empty: the
# run was interrupted) is removed; the command to continue is given only when every medium it names was kept; a
# save's leftover is named with its size; after a usage error (status 3) that made none, it says that nothing ran, and
# names the run that holds a medium when one does. The recipe fails with the simulator's status.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target firmware ramwright-sim
	@mkdir -p $(RUN_DIR) && python3 tools/fresh_run.py $(RUN_NAND) $(RUN_CARD) -- $(RUN_SIM)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bin/ramwright-bench
	bench/image_build.sh

# make image MANIFEST=FILE OUT=DIR [SM_HOST=N]: DIR/ramwright.elf and DIR/ramwright.bin with the images of FILE,
# linked against the code the default build compiled (built first when it is missing or out of date); only the
# payload is packed and linked, with the sector-media host of SM_HOST. The firmware build's output goes to a
# temporary file and is shown only when it fails. tools/link_image.py refuses, writing nothing, an OUT that is
# BUILD's firmware folder or the default build's of this checkout ($(CURDIR)/build/firmware, whatever BUILD is), an
# output that would lie in either or in a folder inside it however reached, an output that is the manifest or one of
# its bodies, and two outputs that are one file; an output whose content is unchanged is left as it is.
image: deps sm-host
	@test -n "$(MANIFEST)" -a -n "$(OUT)" || { echo "usage: make image MANIFEST=FILE OUT=DIR [SM_HOST=N]" >&2; exit 2; }
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja > /dev/null
	@log=$$(mktemp) || exit 1; cmake --build $(BUILD) -j $(JOBS) --target firmware > "$$log" 2>&1; status=$$?; \
	  [ $$status -eq 0 ] || cat "$$log"; rm -f "$$log"; \
	  [ $$status -eq 0 ] || { echo "make image: the firmware build failed" >&2; exit 1; }
	@python3 tools/link_image.py --kit $(BUILD)/firmware/image-kit.json --manifest "$(MANIFEST)" --out-dir "$(OUT)" \
	  --default-dir "$(CURDIR)/build/firmware" --sm-host $(SM_HOST)

clean:
	rm -rf $(BUILD)
