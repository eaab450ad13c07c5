# quorvel: firmware for the STM32F103 touch demo board, and the virtual board it runs on.
#   make deps   install the Debian packages this needs (as root), or say which
#   make        build firmware, virtual board, tests and benchmarks
#   make test   build and run every test (host code under ASan and UBSan)
#   make run    build and run the demo on the virtual board
#   make clean

BUILD := build
FW_OUT := $(abspath $(BUILD)/firmware)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

PACKAGES := make g++ cmake pkg-config gcc-arm-none-eabi libnewlib-arm-none-eabi \
	libstdc++-arm-none-eabi-newlib libunicorn-dev libelf-dev libpng-dev libgtest-dev \
	libfreetype-dev fonts-dejavu-core sigrok-cli

.PHONY: all deps firmware host asan test run bench clean

all: firmware host asan

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing || exit 1; \
	  else \
	    echo "missing packages; run:"; echo "  sudo apt-get install$$missing"; exit 1; \
	  fi; \
	fi

firmware:
	cmake -S firmware -B $(BUILD)/fw-cmake -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/arm-none-eabi.cmake) \
	  -DQUORVEL_OUT_DIR=$(FW_OUT) > /dev/null
	cmake --build $(BUILD)/fw-cmake -j $(JOBS)

host:
	cmake -S . -B $(BUILD)/host -DCMAKE_BUILD_TYPE=Release -DVBOARD_TESTS=OFF -DQUORVEL_DIR=$(FW_OUT) \
	  -DVBOARD_BIN_DIR=$(abspath $(BUILD)) > /dev/null
	cmake --build $(BUILD)/host -j $(JOBS)

# Tests run against a sanitized build of the host code.
asan:
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVBOARD_SANITIZE=ON \
	  -DQUORVEL_DIR=$(FW_OUT) -DVBOARD_BIN_DIR=$(abspath $(BUILD)/asan) > /dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)

test: deps
	$(MAKE) firmware host asan
	cd $(BUILD)/asan && ctest -j $(JOBS) --output-on-failure --timeout 1200

run: deps
	$(MAKE) firmware host
	./$(BUILD)/vboard demo $(BUILD)/firmware/quorvel.elf --out $(BUILD)/demo

bench: firmware host
	@for b in $(BUILD)/host/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD)
