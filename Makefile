# The two commands a new user needs: `make play` and `make test`.
PRESET ?= release
JOBS ?= $(shell nproc)

.PHONY: setup build play test test-release bench fuzz demo clean

setup:
	@scripts/setup.sh

build: setup
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

play: build
	cd demo && ../build/$(PRESET)/dmdlplay

test: setup
	cmake --preset ci >/dev/null
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci

bench: PRESET = release
bench: build
	@for b in build/release/bench_*; do echo "== $$b"; $$b; done

demo: build
	build/$(PRESET)/demogen demo/kobalund.mdl

clean:
	rm -rf build
