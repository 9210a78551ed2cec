# Front door over CMake. `make demo` and `make test` are all a fresh machine needs.
BUILD     ?= build
SAN_BUILD ?= build-sanitize
PREFIX    ?= /usr/local
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo test test-plain test-sanitize install clean deps

all: build

deps:
	@scripts/ensure-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# Unpacks the example bundle into a fresh folder and shows what it wrote.
demo: build
	rm -rf $(BUILD)/demo
	mkdir -p $(BUILD)/demo/docs
	cd $(BUILD)/demo && $(CURDIR)/$(BUILD)/unbundle < $(CURDIR)/examples/project.bundle
	@echo "--- unbundle wrote into $(BUILD)/demo:"
	@cd $(BUILD)/demo && find . -type f | sort | xargs wc -l

# Every test, plainly and then under AddressSanitizer and UndefinedBehaviorSanitizer.
test: test-plain test-sanitize

test-plain: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DUNBUNDLE_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)

# Benchmarks (not tests: nothing above runs them).
include bench/Makefile.inc
