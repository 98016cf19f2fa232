# make build / make install install only the build dependencies; make test
# and make demo add the test ones; make deb adds the packaging tools.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
# A current Caddy for the real-Caddy tests, cached in the build tree.
CURRENT_CADDY ?= $(BUILD)/caddy-current

.PHONY: all deps deps-test deps-deb deps-lint configure build test test-asan bench demo install deb clean \
  tidy check-format

all: build

deps:
	@bash scripts/install-deps.sh build

deps-test:
	@bash scripts/install-deps.sh test

deps-deb:
	@bash scripts/install-deps.sh deb

# Each step installs its own set first, then configures and builds.
define configure_and_build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(CI),-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
	cmake --build $(BUILD) -j $(JOBS)
endef

build: deps
	$(configure_and_build)

# Unit and fault tests again under AddressSanitizer and UBSan.
test-asan: deps-test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROUTELARK_SANITIZE=ON \
	  -DROUTELARK_INTEGRATION=OFF -DROUTELARK_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'unit|fault'

test: deps-test
	bash scripts/fetch-current-caddy.sh $(CURRENT_CADDY)
	$(configure_and_build)
	$(MAKE) --no-print-directory test-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Own work per call against a local fake admin API, with the goals beside;
# edit_bench sets every editing tool beside the real Caddy's time for its
# change; bench/real_caddy.sh gives that figure for update_upstream alone.
bench: deps-test
	$(configure_and_build)
	$(BUILD)/bench/call_bench $(BUILD)/routelark
	$(BUILD)/bench/edit_bench caddy

demo: deps-test
	$(configure_and_build)
	bash scripts/demo.sh $(BUILD)/routelark

deps-lint:
	@bash scripts/install-deps.sh lint

check-format: deps-lint
	bash scripts/check-format.sh

# clang-tidy with the checks named in .clang-tidy, one process per file.
TIDY_BUILD ?= build-tidy
tidy: deps-lint
	cmake -S . -B $(TIDY_BUILD) -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	  -DBUILD_TESTING=OFF -DROUTELARK_BENCH=OFF
	ls src/*.cc | xargs -P $(JOBS) -n 1 clang-tidy -p $(TIDY_BUILD) --quiet

install: build
	cmake --install $(BUILD) --strip

deb: deps-deb
	$(configure_and_build)
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TIDY_BUILD)
