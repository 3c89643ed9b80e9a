# The two commands of a fresh machine: `make demo` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export WINEDEBUG := -all
# No Mono or Gecko installer, and no desktop menus written into $HOME.
export WINEDLLOVERRIDES := mscoree,mshtml=;winemenubuilder.exe=d
# The checkout's own Wine prefix unless WINEPREFIX is set (as in cmake/wine-env.sh): never the
# user's own prefix in HOME.
WINEPREFIX ?= $(CURDIR)/build/wine
export WINEPREFIX

PACKAGES := cmake ninja-build clang-14 lld-14 llvm-14 libclang-rt-14-dev g++-mingw-w64-x86-64-posix \
            wine wine64 wine64-tools googletest libbenchmark-dev libstb-dev libfmt-dev valgrind \
            cppcheck clang-format clang-tidy zip nlohmann-json3-dev \
            wine32:i386 g++-mingw-w64-i686-posix mingw-w64-i686-dev
# wine32:i386 needs the foreign architecture before apt-get can see it.
FOREIGN_ARCHS := i386

.PHONY: deps build build-windows build-windows32 build-host demo test lint bench fuzz stress sdk clean

deps:
	@archs=$$(for a in $(FOREIGN_ARCHS); do dpkg --print-foreign-architectures | grep -qx $$a || echo $$a; done); \
	missing=$$(for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$archs$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    for a in $$archs; do dpkg --add-architecture $$a || exit 1; done; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	  else \
	    echo "missing; run:" $${archs:+"sudo dpkg --add-architecture $$archs && sudo apt-get update &&"} \
	      "sudo apt-get install -y" $$missing; exit 1; \
	  fi; \
	fi
	@# A prefix made before wine32 was installed has no 32-bit system folder and, once wine32 is
	@# there, runs no program at all; `wineboot -u` does not mend it, a new prefix does.
	@if [ ! -f "$(WINEPREFIX)/drive_c/windows/syswow64/kernel32.dll" ]; then \
	  if [ -e "$(WINEPREFIX)" ]; then \
	    echo "Wine prefix $(WINEPREFIX) has no 32-bit system folder: making it afresh"; \
	    wineserver -k 2>/dev/null; rm -rf "$(WINEPREFIX)"; \
	  fi; \
	  mkdir -p "$$(dirname "$(WINEPREFIX)")" && setarch -R wineboot -i >/dev/null 2>&1; wineserver -w; \
	fi

build: deps build-windows build-windows32 build-host

build-windows:
	@[ -f build/windows/build.ninja ] || cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

build-windows32:
	@[ -f build/windows32/build.ninja ] || cmake --preset windows32 >/dev/null
	cmake --build --preset windows32 -j $(JOBS)

build-host:
	@[ -f build/host/build.ninja ] || cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

demo: build
	@mkdir -p "$(WINEPREFIX)/drive_c/plixum_log"
	cmake/wine-session.sh
	tools/demo/demo.sh

test: build
	cmake/wine-session.sh
	ctest --preset host -j $(JOBS) --label-exclude stress-full
	ctest --preset windows -j $(JOBS) --label-exclude stress-full
	ctest --preset windows32 -j $(JOBS) --label-exclude stress-full
	tests/lint.sh

lint: build
	tests/lint.sh

bench: build
	bench/run.sh

fuzz: deps build-host
	tests/run_fuzz.sh $(FUZZERS)

sdk: build
	cmake --build --preset windows --target sdk

stress: build-windows
	cmake/wine-session.sh
	ctest --preset windows -L stress-full

clean:
	@if [ -d build/wine ]; then WINEPREFIX=$(CURDIR)/build/wine wineserver -k 2>/dev/null || true; fi
	rm -rf build
