BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps build native web

# Builds and starts Stavel Studio.
run: build
	$(BUILD)/app/stavel-studio

# Builds and runs every C++ and web test.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@echo "--- the self-check's report"; cat $(BUILD)/app/smoke_test/report.json
	npm run --silent typecheck
	npx vitest run --passWithNoTests

# The web UI first: the native build packs its output into the asset table.
build: native

deps:
	tools/deps.sh

native: web
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

web: deps
	npm run --silent build
