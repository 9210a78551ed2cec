# Front door over CMake. `make demo` and `make test` are all a fresh machine needs.
#
# Build folders, one configuration each so that no target ever flips another's options:
#   build/           Release, the two commands only (no test library needed): make, make install,
#                    make demo, make bench
#   build-test/      Release with every test (make test-plain)
#   build-sanitize/  Debug under AddressSanitizer + UndefinedBehaviorSanitizer, every test
#                    (make test-sanitize)
#   build-posix/     Debug with UNBUNDLE_POSIX_ONLY: the Linux-only calls in src/platform/posix/
#                    turned off, so the portable roads run; the end-to-end and system-layer tests only
#                    (make test-posix)
#   build-threads/   Debug under ThreadSanitizer: the writer threads' tests only (make test-threads)
#   build-fuzz/      libFuzzer target (make fuzz)
#   build-windows/   Release for 64-bit Windows, cross-built with MinGW-w64 (cmake/mingw-w64-x86_64.cmake):
#                    unbundle.exe, bundle.exe and the unit tests, which run under wine in the wine prefix
#                    build-windows/wine-prefix (make test-windows), as do the commands' own tests, a
#                    Linux program built in build-test/
#   build-lint/, build-lint-posix/  compile commands for make lint, the second with UNBUNDLE_POSIX_ONLY
BUILD       ?= build
TEST_BUILD  ?= build-test
SAN_BUILD   ?= build-sanitize
POSIX_BUILD ?= build-posix
TSAN_BUILD  ?= build-threads
PREFIX      ?= /usr/local
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
LINT_BUILD   ?= build-lint
WIN_BUILD    ?= build-windows
PKG_BUILD    ?= build-package
# The Windows build's tests: its unit tests, run under wine, and windows_tests, a Linux program
# in $(TEST_BUILD) that runs unbundle.exe and bundle.exe under wine and looks at what they wrote.
WINDOWS_TESTS = format_tests carry_tests diff_tests ignore_rules_tests command_words_tests windows_tests

.PHONY: all build demo test test-plain test-sanitize test-posix test-threads test-windows windows fuzz lint install uninstall package clean deps deps-tests

all: build

# Build tools only; deps-tests adds the test library.
deps:
	@scripts/ensure-deps

deps-tests:
	@scripts/ensure-deps --tests

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DUNBUNDLE_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

# Lists the example bundle, then unpacks it into a fresh, empty folder and shows what it wrote.
demo: build
	rm -rf $(BUILD)/demo
	@echo "--- what examples/project.bundle holds (unbundle -tv: lines, bytes, name):"
	$(BUILD)/unbundle -tv examples/project.bundle
	@echo "--- unpacking it into $(BUILD)/demo, naming each file as it is written (-v):"
	mkdir $(BUILD)/demo
	$(BUILD)/unbundle -v -C $(BUILD)/demo examples/project.bundle

# Every test, plainly and then under AddressSanitizer and UndefinedBehaviorSanitizer; then the
# end-to-end tests again against commands that use only the POSIX calls, the writer threads' tests
# under ThreadSanitizer, and the Windows build's tests under wine.
test: test-plain test-sanitize test-posix test-threads test-windows
	@if [ -f $(WIN_BUILD)/tests-skipped ]; then windows="; SKIPPED: Windows under wine"; \
	else windows=", Windows under wine ($(WIN_BUILD))"; fi; \
	echo "make test: every configuration passed: plain ($(TEST_BUILD)), ASan+UBSan ($(SAN_BUILD)), POSIX calls only ($(POSIX_BUILD)), ThreadSanitizer ($(TSAN_BUILD))$$windows"

test-plain: deps-tests
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(TEST_BUILD) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS) -LE '^windows$$'

test-sanitize: deps-tests
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DUNBUNDLE_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) -LE '^windows$$'

# Only the tests that run the built commands (labels end-to-end and threads) and the system layer's own (label platform)
# say anything about the portable roads, so only their executables are built; the others' ctest
# entries stay out of the run.
test-posix: deps-tests
	cmake -S . -B $(POSIX_BUILD) -DCMAKE_BUILD_TYPE=Debug -DUNBUNDLE_POSIX_ONLY=ON
	cmake --build $(POSIX_BUILD) -j $(JOBS) --target unbundle_tests bundle_tests platform_tests writers_tests
	ctest --test-dir $(POSIX_BUILD) --output-on-failure -j $(JOBS) -L '^(end-to-end|platform|threads)$$' --no-tests=error

# The writer threads' tests (label threads) against commands built with ThreadSanitizer: a data race
# or a lock taken out of order is reported on standard error and fails the test that met it.
test-threads: deps-tests
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DUNBUNDLE_THREAD_SANITIZE=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target writers_tests
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L '^threads$$' --no-tests=error

# The Windows build: static .exe files that need only the DLLs every Windows has.
windows:
	@scripts/ensure-deps --windows
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(WIN_BUILD) -j $(JOBS)

# Its tests under wine, with one wineserver for the whole run (scripts/wine-run): the unit tests
# built for Windows, then the Linux program that runs the Windows commands (label windows, which
# the other runs leave out), told where they are. A machine that lacks MinGW-w64 or wine and
# cannot install them skips them, and says which, rather than failing. The prefix is the one the
# toolchain file gives the tests: wine-prefix in the build folder.
test-windows: deps-tests
	@if scripts/ensure-deps --windows; then \
		rm -f $(WIN_BUILD)/tests-skipped && \
		$(MAKE) --no-print-directory windows && \
		cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Release && \
		cmake --build $(TEST_BUILD) -j $(JOBS) --target windows_tests && \
		UNBUNDLE_WINDOWS_BUILD=$(abspath $(WIN_BUILD)) scripts/wine-run $(abspath $(WIN_BUILD))/wine-prefix --session \
			sh -c 'ctest --test-dir $(WIN_BUILD) --output-on-failure -j $(JOBS) --no-tests=error && \
				ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS) --no-tests=error -L "^windows$$"'; \
	else \
		mkdir -p $(WIN_BUILD) && touch $(WIN_BUILD)/tests-skipped; \
		echo "test-windows: SKIPPED $(WINDOWS_TESTS) (the Windows build under wine): MinGW-w64, wine64 or GoogleTest's sources are missing and could not be installed"; \
	fi

# libFuzzer on the driver with an in-memory host, each input held against a model of the format;
# then on the line diff, each pair of texts held against a strict applier of its hunks.
# One worker; new inputs go to $(FUZZ_BUILD)/corpus, a failing one to $(FUZZ_BUILD)/crash-*.
fuzz: deps
	@scripts/ensure-deps clang libclang-rt-14-dev
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DUNBUNDLE_FUZZ=ON -DUNBUNDLE_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_extract fuzz_diff
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/diff-corpus
	$(FUZZ_BUILD)/tests/fuzz/fuzz_extract -max_total_time=$(FUZZ_SECONDS) -max_len=20000 \
		-dict=tests/fuzz/bundle.dict -artifact_prefix=$(FUZZ_BUILD)/ -print_final_stats=1 \
		$(FUZZ_BUILD)/corpus tests/fuzz/corpus
	$(FUZZ_BUILD)/tests/fuzz/fuzz_diff -max_total_time=$(FUZZ_SECONDS) -max_len=4000 \
		-artifact_prefix=$(FUZZ_BUILD)/diff- -print_final_stats=1 $(FUZZ_BUILD)/diff-corpus

# clang-tidy (checks in .clang-tidy) and cppcheck over src/; any finding fails. Each system's
# shortcuts file is linted in the build that compiles it; src/platform/windows/ is built only by
# the cross compiler, so clang-tidy, which reads the Linux build's commands, leaves it out. Above the system layer (src/bundle,
# src/extract, src/create) no file may include a system's own header: the system is reached
# through src/platform/ alone; and every include points down (scripts/check-layers says how).
LINT_SOURCES       = $(filter-out src/platform/posix/portable_calls.cpp src/platform/windows/%,$(wildcard src/*/*.cpp src/*/*/*.cpp))
LINT_POSIX_SOURCES = $(filter-out src/platform/posix/linux_calls.cpp,$(wildcard src/platform/posix/*.cpp))
SYSTEM_HEADERS     = '^\s*\#\s*include\s*<(sys/|linux/|unistd|fcntl|dirent|getopt|signal|termios|windows|io\.h|direct)'
lint: deps
	@scripts/ensure-deps clang-tidy cppcheck
	@echo "no system header above the system layer"
	@if grep -rnE $(SYSTEM_HEADERS) src/bundle src/extract src/create; then \
		echo "lint: the files above include a system header; reach the system through src/platform/"; exit 1; fi
	@scripts/check-layers
	cmake -S . -B $(LINT_BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DUNBUNDLE_TESTS=OFF
	@echo "clang-tidy src/"
	@out=$$(clang-tidy -p $(LINT_BUILD) --quiet $(LINT_SOURCES) 2>&1); status=$$?; \
		printf '%s\n' "$$out" | grep -v ' warnings\? generated\.$$'; exit $$status
	@echo "clang-tidy src/platform/posix/ as built with UNBUNDLE_POSIX_ONLY (the portable roads)"
	cmake -S . -B $(LINT_BUILD)-posix -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DUNBUNDLE_TESTS=OFF -DUNBUNDLE_POSIX_ONLY=ON
	@out=$$(clang-tidy -p $(LINT_BUILD)-posix --quiet $(LINT_POSIX_SOURCES) 2>&1); status=$$?; \
		printf '%s\n' "$$out" | grep -v ' warnings\? generated\.$$'; exit $$status
	@echo "cppcheck src/, once with each system's folder (each defines the contract's own structs)"
	@cppcheck --enable=warning,style,performance,portability --std=c++20 --inline-suppr \
		--error-exitcode=1 --quiet -I src -i src/platform/windows src
	@cppcheck --enable=warning,style,performance,portability --std=c++20 --inline-suppr \
		--error-exitcode=1 --quiet -I src -D_WIN32 -i src/platform/posix src
	@echo "lint: clang-tidy and cppcheck found nothing in src/"

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Three .deb packages (for the prefix /usr): unbundle, the two commands with their man pages and
# completions; libunbundle1, the shared library; libunbundle-dev, its headers, CMake package and
# pkg-config file. And, where MinGW-w64 is or can be installed, a zip of the Windows programs with
# the README. All in $(PKG_BUILD)/. Install with `dpkg -i`, remove with `dpkg -r`.
package: deps
	@scripts/ensure-deps dpkg-dev
	cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=Release -DUNBUNDLE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
		-DBUILD_SHARED_LIBS=ON
	cmake --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack -G DEB
	@if scripts/ensure-deps --windows; then \
		cmake -S . -B $(PKG_BUILD)/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
			-DCMAKE_BUILD_TYPE=Release -DUNBUNDLE_TESTS=OFF && \
		cmake --build $(PKG_BUILD)/windows -j $(JOBS) && \
		(cd $(PKG_BUILD)/windows && cpack -G ZIP -B $(abspath $(PKG_BUILD))); \
	else \
		echo "package: SKIPPED the Windows zip: MinGW-w64 is missing and could not be installed"; \
	fi
	@ls -l $(PKG_BUILD)/*.deb $(PKG_BUILD)/*.zip 2>/dev/null

# Removes the files the last `make install` put in place, as its manifest lists them (whatever
# PREFIX it was given). Folders stay: they may have been there before, as /usr/local/bin was.
uninstall:
	@if [ ! -f $(BUILD)/install_manifest.txt ]; then \
		echo "uninstall: $(BUILD)/install_manifest.txt is missing: nothing was installed from $(BUILD)"; exit 1; fi
	@while IFS= read -r file || [ -n "$$file" ]; do rm -fv "$$file"; done < $(BUILD)/install_manifest.txt
	@rm -f $(BUILD)/install_manifest.txt

clean:
	rm -rf $(PKG_BUILD) $(BUILD) $(TEST_BUILD) $(SAN_BUILD) $(POSIX_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(LINT_BUILD) $(LINT_BUILD)-posix $(WIN_BUILD)

# Benchmarks (not tests: nothing above runs them).
include bench/Makefile.inc
