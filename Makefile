BUILD ?= build
JOBS ?= $(shell nproc)
# CI builds turn warnings into errors; .ci/run sets CI.
WERROR ?= $(if $(CI),ON,OFF)

CONFIGURE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
WEB_SOURCES := $(shell find src common -type f -not -name '*.test.ts') web/index.html web/layout.css tools/build-web.mjs package-lock.json
# The last file the web build writes.
WEB_STAMP = web/dist/layout.css
DEPS_STAMP = node_modules/.stavel-deps

.PHONY: run test deps build native web FORCE
FORCE:

# Builds what the program needs, then starts it.
run: web $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target stavel-studio
	$(BUILD)/app/stavel-studio

# Builds and runs every C++ and web test.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@echo "--- the self-check's report"; cat $(BUILD)/app/smoke_test/report.json
	npm run --silent typecheck
	npx vitest run --passWithNoTests

# The web UI first: the native build packs its output into the asset table.
build: native

native: web $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# CMake's configure runs when a folder has none yet or its arguments changed;
# after that Ninja re-runs it itself when a CMakeLists.txt changes.
define build_folder
$(1)/configure-args: FORCE
	@mkdir -p $(1)
	@echo '$(2)' | cmp -s - $$@ || echo '$(2)' > $$@
$(1)/build.ninja: $(1)/configure-args
	cmake -S . -B $(1) $(2)
endef
$(eval $(call build_folder,$(BUILD),$(CONFIGURE) -DSTAVEL_WERROR=$(WERROR)))

# The set-up runs again only when it or the lock file changed.
deps: $(DEPS_STAMP)
$(DEPS_STAMP): tools/deps.sh package-lock.json
	tools/deps.sh
	@touch $@

# The page is bundled again only when one of its sources changed, so that an
# unchanged tree packs no new assets and relinks nothing.
web: $(WEB_STAMP)
$(WEB_STAMP): $(DEPS_STAMP) $(WEB_SOURCES)
	npm run --silent build
	@touch $@
