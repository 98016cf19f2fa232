# The two commands: `make test` and `make demo`. Each installs what is
# missing, then builds.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-asan bench demo install clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(CI),-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
	cmake --build $(BUILD) -j $(JOBS)

# Unit and fault tests again under AddressSanitizer and UBSan.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROUTELARK_SANITIZE=ON \
	  -DROUTELARK_INTEGRATION=OFF -DROUTELARK_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'unit|fault'

test: build test-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Own work per call against a local fake admin API, with the goals beside;
# bench/real_caddy.sh gives the real Caddy's figure for an edit.
bench: build
	$(BUILD)/bench/call_bench $(BUILD)/routelark

demo: build
	bash scripts/demo.sh $(BUILD)/routelark

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
