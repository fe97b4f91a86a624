# The project's commands are in ./q9, a POSIX shell script that needs nothing
# beyond a fresh Debian (it installs make itself). These targets are aliases
# for a machine that has make:
#   make run    = ./q9 run     build what the demo needs and boot it on the emulated ZCU102
#   make test   = ./q9 test    build everything and run every test
#   make package = ./q9 package   the Debian package, build/q9boot_<version>_<arch>.deb
#   make unit   = ./q9 unit    build and run only the host unit tests
#   make image  = ./q9 image   build only the AArch64 tree (the loader image)
.PHONY: all setup build run test unit image package bench fuzz-long clean

all: build

setup build run test unit image package bench fuzz-long clean:
	@./q9 $@
