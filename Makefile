BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps build native web

# Builds and starts Stavel Studio.
run: build
	$(BUILD)/app/stavel-studio

# Builds and runs every C++ and web test.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	npm run --silent typecheck
	npx vitest run --passWithNoTests

build: native web

deps:
	tools/deps.sh

native: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

web: deps
	npm run --silent build
