BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run dist demo package bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVUNA_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD)

# dist/ is the program folder: tmp/, images/ and account.txt end up beside the executable.
dist: build
	mkdir -p dist
	install -m 755 $(BUILD)/app/kalvuna dist/kalvuna

run: dist
	cd dist && ./kalvuna

# The whole job on the built-in sample service: the program runs in dist-demo/, pointed at it.
demo: build
	bash scripts/demo.sh $(BUILD)

# A Debian package of the program in $(BUILD)/, by CPack.
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) dist dist-demo
