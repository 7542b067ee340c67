# A thin front over CMake. `make test` does everything on a fresh Debian
# machine (as root): install what is missing, configure, build, run ctest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test asan demo clean

all: build

deps:
	sh scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer and UBSan.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DZV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# A scripted tour of the tools, as root in a private mount namespace with
# tmpfs mounts on /zarvane and /tmp: the host is never touched.
demo: build
	sh scripts/demo.sh $(BUILD)

clean:
	rm -rf build build-asan
