BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# One compiler per core, but no more than one per 2 GiB of memory: the heavy
# translation units (WebKit, Asio, the sanitizer builds) need that much each.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/MemTotal/ {print int($$2 / 2097152)}' /proc/meminfo); [ "$$m" -ge 1 ] || m=1; echo $$((n < m ? n : m)))
# CI builds turn warnings into errors; .ci/run sets CI.
WERROR ?= $(if $(CI),ON,OFF)

CONFIGURE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The sanitizer builds run the C++ tests only; tests that start the WebKit
# window are left out there, as WebKit's libraries are not instrumented.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

WEB_SOURCES := $(shell find src common -type f -not -name '*.test.ts') web/index.html web/layout.css tools/build-web.mjs package-lock.json
# The last file the web build writes.
WEB_STAMP = web/dist/layout.css
DEPS_STAMP = node_modules/.stavel-deps
# The real Claude Code and Codex, for the tests that run them; in a folder of
# their own, outside the page's node_modules. Claude Code must not update
# itself past the tested version where the machine has a network.
REAL_AGENTS = $(abspath $(BUILD))/real-agents
REAL_AGENTS_ENV = STAVEL_REAL_AGENTS=$(REAL_AGENTS)/node_modules/.bin DISABLE_AUTOUPDATER=1

.PHONY: run test asan tsan asan-build deps build native web real-agents FORCE
FORCE:

# Builds what the program needs, then starts it.
run: web $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target stavel-studio
	$(BUILD)/app/stavel-studio

# Builds, checks the C++ layout, and runs every C++ and web test, then the
# C++ tests again under the address sanitizer; its build starts only after the
# first one has finished, as the two together would not fit in memory.
test: build real-agents
	tools/format.sh --check
	tools/check-main-loops.sh
	node tools/check-coroutines.mjs
	node tools/check-layers.mjs
	$(REAL_AGENTS_ENV) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@echo "--- the self-check's report"; cat $(BUILD)/app/smoke_test/report.json
	npm run --silent typecheck
	npx vitest run --passWithNoTests
	$(MAKE) --no-print-directory asan

# The C++ tests under AddressSanitizer, UBSan and LeakSanitizer.
asan: asan-build real-agents
	$(REAL_AGENTS_ENV) $(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The C++ tests under ThreadSanitizer.
tsan: web $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

asan-build: web $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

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
$(eval $(call build_folder,$(ASAN_BUILD),$(CONFIGURE) -DSTAVEL_WERROR=ON -DSTAVEL_SANITIZE=address))
$(eval $(call build_folder,$(TSAN_BUILD),$(CONFIGURE) -DSTAVEL_WERROR=ON -DSTAVEL_SANITIZE=thread))

# Installed once; the script says nothing when they are there.
real-agents: $(DEPS_STAMP)
	@tools/real-agents.sh $(REAL_AGENTS)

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
