# The two commands of the README:
#   make run   build the loader, the stand-in payload and a boot image, and boot it
#              on the emulated ZCU102 board
#   make test  build everything and run every test (unit, tool, emulator, fuzz)
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test unit bench fuzz-long clean

all: build

setup:
	@tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 900

# The host unit tests alone: builds only their program, runs only them.
unit: configure
	@cmake --build $(BUILD) --target unit_tests region_tests format_tests -j$(JOBS)
	@cd $(BUILD) && ctest -L '^unit$$' -j$(JOBS) --output-on-failure

run: build
	@python3 tools/run-demo.py --build $(BUILD)

bench: build
	@python3 bench/run.py --build $(BUILD)

fuzz-long: build
	@python3 fuzz/run.py --build $(BUILD) --long

clean:
	rm -rf $(BUILD)
