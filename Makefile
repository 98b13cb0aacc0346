BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE_BUILD ?= build-sanitize
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps configure build test check-sanitize fuzz run dist demo package bench format format-check clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVUNA_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD)

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer in a folder of its own;
# any finding fails the run.
check-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVUNA_WERROR=ON -DKALVUNA_BENCHMARKS=OFF \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	# intercept_tls_get_addr=0: this libasan reads a bogus dynamic TLS range of a thread at exit
	# now and then, and its leak check dies ("Tracer caught signal 11") after every test passed.
	ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1:intercept_tls_get_addr=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  bash scripts/run-tests.sh $(SANITIZE_BUILD)

# The libFuzzer targets, built by clang with the same sanitizers and the libraries instrumented for
# coverage, each run for FUZZ_SECONDS from its seed corpus.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVUNA_WERROR=ON -DKALVUNA_BENCHMARKS=OFF \
	  -DKALVUNA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# dist/ is the program folder: tmp/, images/ and account.txt end up beside the executable.
dist: build
	mkdir -p dist
	install -m 755 $(BUILD)/app/kalvuna dist/kalvuna
	install -m 644 README.md dist/README.md

run: dist
	cd dist && ./kalvuna

# The whole job on the built-in sample service: the program runs in dist-demo/, pointed at it.
# Only the program and the service are built, not the tests and benchmarks.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target kalvuna kalvuna-demo-service
	bash scripts/demo.sh $(BUILD)

# A Debian package of the program in $(BUILD)/, by CPack.
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	bash bench/run.sh $(BUILD)

# The house style is .clang-format; `make format` applies it, `make format-check` fails where a
# source differs from it.
FORMAT_SOURCES = git ls-files -- '*.cpp' '*.h'
format: deps
	$(FORMAT_SOURCES) | xargs clang-format-14 -i

format-check: deps
	$(FORMAT_SOURCES) | xargs clang-format-14 --dry-run --Werror

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) dist dist-demo
