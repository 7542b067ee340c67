# A thin front over CMake. `make test` does everything on a fresh Debian
# machine (as root): install what is missing, configure, build, run ctest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test asan demo bench clean

all: build

# Quick when nothing is missing: one dpkg query, no apt.
deps:
	sh scripts/install-deps.sh

# Configures only a tree that is not configured yet, or one that was
# configured here with other CMAKE_FLAGS; otherwise the build itself
# re-runs CMake when a CMakeLists.txt changes.
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || \
	    [ "$$(cat $(BUILD)/make-cmake-flags 2>/dev/null)" != "$(CMAKE_FLAGS)" ]; then \
	  echo cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); \
	  cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) && \
	  printf '%s\n' "$(CMAKE_FLAGS)" > $(BUILD)/make-cmake-flags; \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer and UBSan.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DZV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)"

# A scripted tour of the tools, as root in a private mount namespace with
# tmpfs mounts on /zarvane and /tmp: the host is never touched.
demo: build
	sh scripts/demo.sh $(BUILD)

# Our operations against bsdtar, cp and find (Release build in build-bench,
# run in a private mount namespace); not part of `make test`.
bench:
	sh scripts/bench.sh

clean:
	rm -rf build build-asan build-release build-release-clang
