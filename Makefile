# The two commands: `make test` and `make demo`. Each installs what is
# missing, then builds.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-asan demo install clean tidy check-format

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

check-format: deps
	bash scripts/check-format.sh

# clang-tidy with the checks named in .clang-tidy, one process per file.
TIDY_BUILD ?= build-tidy
tidy: deps
	cmake -S . -B $(TIDY_BUILD) -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	  -DBUILD_TESTING=OFF -DROUTELARK_BENCH=OFF
	ls src/*.cc | xargs -P $(JOBS) -n 1 clang-tidy -p $(TIDY_BUILD) --quiet

demo: build
	bash scripts/demo.sh $(BUILD)/routelark

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TIDY_BUILD)
