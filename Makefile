# Everyday entry points. `make test` and `make run` install what is missing, build, then test or start.
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)

.PHONY: all deps build test run bench bench-scale tsan asan fuzz fuzz-build crashtest durability \
  faulttest powerloss clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

run: build
	@if [ -x $(BUILD)/bin/tarneld ]; then exec $(BUILD)/bin/tarneld; \
	else echo "tarneld is not built yet"; fi

bench: build
	$(BUILD)/bin/tarnel_bench --benchmark_counters_tabular=true

# Everyday calls on chains of 2,000, 40,000 and 200,000 blocks (TARNEL_SCALE_BLOCKS to choose);
# the fixtures take minutes to write the first time and are kept in $(BUILD)/fixtures.
bench-scale: build
	$(BUILD)/bin/tarnel_scale_bench --benchmark_counters_tabular=true \
	  --benchmark_out=$(BUILD)/scale.json --benchmark_out_format=json

# Sanitizer builds use clang (three times faster than gcc to compile with the sanitizers) and -O1,
# as the sanitizers advise; each has its own build directory beside $(BUILD).
SANITIZE_CMAKE = -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g -DNDEBUG'

# ThreadSanitizer build of the tests that exercise threads: queues, server, logging, block
# connection with its signature-check workers, the node, its miner and wallet services, deferred
# RPC answers, the tip watch, notification commands, and the real daemon (itself built with
# ThreadSanitizer) under the end-to-end tests.
tsan:
	@scripts/install-deps --clang
	cmake -S . -B build-tsan $(SANITIZE_CMAKE) -DTARNEL_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target tarnel_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/tarnel_tests --gtest_filter='$(TSAN_FILTER)'

TSAN_FILTER ?= *Queue*:*Server*:*Log*:*Semaphore*:JSONRPC*:SignatureChecks*:BlockAccept*:ChainState*:Validation*:ECDSA*:Target*:Mempool*:Node*:BlockTemplate*:NonceSearch*:HeaderSearch*:WalletServices*:Daemon*:RPCDoor*:Corruption*:RPCDeferred*:TipWatch*:Notifier*:Builders*

# The whole test suite, and the daemon it starts, under AddressSanitizer and UBSan.
asan:
	@scripts/install-deps --clang
	cmake -S . -B build-asan $(SANITIZE_CMAKE) -DTARNEL_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS) --target tarnel_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 600

# libFuzzer targets (clang, ASan + UBSan), each run for FUZZ_SECONDS over its seed corpus.
FUZZ_SECONDS ?= 60
fuzz-build:
	@scripts/install-deps --clang
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	scripts/run-fuzz build-fuzz/fuzz $(FUZZ_SECONDS)

# kill -9 the daemon while it mines and pays, CRASH_CYCLES times, and check every restart.
CRASH_CYCLES ?= 30
crashtest: build
	scripts/crashtest $(BUILD)/bin $(CRASH_CYCLES)

# strace shows each file replacement is write, fsync, rename, fsync of the directory.
durability: build
	scripts/durability $(BUILD)/bin

# Every file call of a user session failed in turn (ENOSPC, EIO, EACCES, EDQUOT), each run followed
# by a clean restart that checks what was acknowledged; FAULT_JOBS runs at a time. About 20 minutes.
FAULT_JOBS ?= 2
faulttest: build
	FAULT_JOBS=$(FAULT_JOBS) scripts/faulttest $(BUILD)/bin $(BUILD)/lib/libtarnel_faultinject.so

# The same session's file changes replayed up to every fsync, and the states a power loss there
# could leave started on and checked. A few minutes.
powerloss: build
	scripts/powerloss $(BUILD)/bin $(BUILD)/lib/libtarnel_faultinject.so

clean:
	rm -rf $(BUILD) build-tsan build-asan build-fuzz
