# quorvel: firmware for the STM32F103 touch demo board, and the virtual board it runs on.
#   make deps   install the Debian packages this needs (as root), or say which
#   make        build firmware, virtual board, tests and benchmarks
#   make test   build and run every test (host code under ASan and UBSan)
#   make run    build and run the demo on the virtual board
#   make examples  build the starter programs of examples/ (a blink, a unit test, printf over USART1)
#   make static the size rules, cppcheck and clang-tidy over firmware and host code
#   make fuzz   run each libFuzzer target for FUZZ_SECONDS (default 60)
#   make test-unicorn, make test-lockstep
#               the whole suite with Unicorn as every board's engine, or with
#               Unicorn beside ours in lockstep (slow: hours on a small machine)
#   make clean

BUILD := build
FW_OUT := $(abspath $(BUILD)/firmware)
# The firmware's optimisation level: make FW_OPT=-O2 builds the image at -O2.
FW_OPT ?= -Os
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

PACKAGES := make g++ cmake pkg-config gcc-arm-none-eabi libnewlib-arm-none-eabi \
	libstdc++-arm-none-eabi-newlib libunicorn-dev libelf-dev libpng-dev libgtest-dev \
	libfreetype-dev fonts-dejavu-core sigrok-cli gdb-multiarch qemu-system-arm \
	libsdl2-dev xvfb xauth xdotool imagemagick x11-apps \
	python3 cppcheck clang-tidy clang libclang-rt-14-dev \
	libyaml-cpp-dev libxml2-utils

.PHONY: all deps firmware examples host asan test test-o2 run bench clean static fuzz test-unicorn test-lockstep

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
	  -DQUORVEL_OUT_DIR=$(FW_OUT) -DQUORVEL_OPT=$(FW_OPT) > /dev/null
	cmake --build $(BUILD)/fw-cmake -j $(JOBS)
	cmake -S tests/targets -B $(BUILD)/targets-cmake -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/arm-none-eabi.cmake) \
	  -DTARGETS_OUT_DIR=$(abspath $(BUILD)/targets) > /dev/null
	cmake --build $(BUILD)/targets-cmake -j $(JOBS)
	$(MAKE) examples

# The starter for firmware of one's own: the tests run each on the board.
examples:
	$(MAKE) -C examples OUT=$(abspath $(BUILD)/examples)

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
	$(MAKE) test-o2

# The image at -O2: its touch link must keep the datasheet timing and decode in sigrok.
O2_TESTS := ^TouchLink\.|^Link/|^TouchTrace\.|^TouchFilter|^SystemTest\.StrokeLeavesATrail
test-o2:
	cmake -S firmware -B $(BUILD)/fw-cmake-O2 -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/arm-none-eabi.cmake) \
	  -DQUORVEL_OUT_DIR=$(abspath $(BUILD)/firmware-O2) -DQUORVEL_OPT=-O2 > /dev/null
	cmake --build $(BUILD)/fw-cmake-O2 -j $(JOBS)
	cd $(BUILD)/asan && QUORVEL_DIR=$(abspath $(BUILD)/firmware-O2) ctest -j $(JOBS) --output-on-failure \
	  --timeout 1200 -R '$(O2_TESTS)' 

# The suite on an optimised build (no sanitizers) with another engine under every board that does
# not choose its own (VBOARD_ENGINE); the static checks and the fuzz run do not
# depend on it and are left out.
test-unicorn test-lockstep: deps
	$(MAKE) firmware
	cmake -S . -B $(BUILD)/$@ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_DIR=$(FW_OUT) \
	  -DVBOARD_BIN_DIR=$(abspath $(BUILD)/$@) -DVBOARD_TEST_TIMEOUT=86400 > /dev/null
	cmake --build $(BUILD)/$@ -j $(JOBS)
	cd $(BUILD)/$@ && VBOARD_ENGINE=$(subst test-,,$@) ctest -j $(JOBS) --output-on-failure --timeout 86400 \
	  -E '^static_|^fuzz_smoke$$'

run: deps
	$(MAKE) firmware host
	./$(BUILD)/vboard demo $(BUILD)/firmware/quorvel.elf --out $(BUILD)/demo

bench: firmware host
	@for b in $(BUILD)/host/bench/*_bench; do echo "== $$b"; $$b || exit 1; done
	@echo "== tools/bench_set.py"
	@python3 tools/bench_set.py --targets $(BUILD)/targets --vboard $(BUILD)/vboard

static: deps
	python3 tools/static_checks.py sizes
	$(MAKE) firmware asan
	python3 tools/static_checks.py cppcheck --host-build $(BUILD)/asan --firmware-build $(BUILD)/fw-cmake --jobs $(JOBS)
	python3 tools/static_checks.py clang-tidy --host-build $(BUILD)/asan --firmware-build $(BUILD)/fw-cmake --jobs $(JOBS)

# A crash stops the run and leaves its input in build/fuzz/crashes.
FUZZ_SECONDS ?= 60
fuzz: deps
	sh fuzz/run.sh $(BUILD)/fuzz -max_total_time=$(FUZZ_SECONDS)

# Randomised whole sessions on a release build of the soak test: SOAK_SESSIONS
# of them from seed SOAK_SEED on, split into $(JOBS) shards side by side, with
# the panel noise times SOAK_NOISE. Each shard writes one result line per
# session into $(SOAK_OUT); a progress line counts them; tools/soak_merge.py
# sums them up (and merges the shards of a larger campaign the same way).
SOAK_SESSIONS ?= 1000
SOAK_SEED ?= 1
SOAK_NOISE ?= 1
SOAK_OUT ?= $(BUILD)/soak/results
.PHONY: soak
soak:
	@case "$(SOAK_SESSIONS):$(SOAK_SEED):$(SOAK_NOISE)" in *[!0-9:]*|:*|*::*|*:|0:*) \
	  echo "SOAK_SESSIONS (at least 1), SOAK_SEED and SOAK_NOISE must be whole numbers"; exit 2;; esac
	$(MAKE) firmware
	cmake -S . -B $(BUILD)/soak -DCMAKE_BUILD_TYPE=Release -DQUORVEL_DIR=$(FW_OUT) \
	  -DVBOARD_BIN_DIR=$(abspath $(BUILD)/soak) > /dev/null
	cmake --build $(BUILD)/soak -j $(JOBS) --target soak_test
	@rm -rf $(SOAK_OUT); mkdir -p $(SOAK_OUT); \
	left=$(SOAK_SESSIONS); seed=$(SOAK_SEED); per=$$(( (left + $(JOBS) - 1) / $(JOBS) )); pids=; shard=0; \
	while [ $$left -gt 0 ]; do \
	  n=$$(( left < per ? left : per )); \
	  SOAK_SEED=$$seed SOAK_SESSIONS=$$n SOAK_NOISE=$(SOAK_NOISE) SOAK_RESULTS=$(SOAK_OUT)/shard-$$shard.txt \
	    $(BUILD)/soak/tests/soak_test --gtest_brief=1 > $(SOAK_OUT)/shard-$$shard.log 2>&1 & pids="$$pids $$!"; \
	  seed=$$(( seed + n )); left=$$(( left - n )); shard=$$(( shard + 1 )); \
	done; \
	start=$$(date +%s); \
	while :; do \
	  alive=0; for p in $$pids; do kill -0 $$p 2>/dev/null && alive=1; done; [ $$alive = 1 ] || break; \
	  done_n=$$(cat $(SOAK_OUT)/shard-*.txt 2>/dev/null | wc -l); \
	  printf '\rsoak: %s of %s sessions, %s s' $$done_n $(SOAK_SESSIONS) $$(( $$(date +%s) - start )); sleep 2; \
	done; \
	for p in $$pids; do wait $$p; done; \
	printf '\rsoak: %s sessions in %s s wall on %s shards\n' $(SOAK_SESSIONS) $$(( $$(date +%s) - start )) $$shard; \
	python3 tools/soak_merge.py --seeds $(SOAK_SEED):$(SOAK_SESSIONS) $(SOAK_OUT)/shard-*.txt

clean:
	rm -rf $(BUILD)
