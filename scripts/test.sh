#!/usr/bin/env bash
# Builds and runs all tests: native, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer, fuzz targets for a bounded time, benchmarks (built, smoke-run), and the
# aarch64 cross build under qemu, and the delivery (install into a scratch prefix, the example
# built against it with pkg-config, the arm64 Debian package from a Release cross build). Pass one or more of: native asan
# tsan fuzz bench aarch64 install.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(native asan tsan fuzz bench aarch64 install)
jobs=$(nproc)
# Tests mostly wait on sockets, ptys, emulated devices and their peers' answers (natively they
# keep the cores busy a quarter of the time), so twice as many run side by side as there are cores.
test_jobs=$((2 * jobs))
# A test group (see tests/CMakeLists.txt) runs its file's tests back to back, and the longest
# groups, the timing-sensitive ones among them, start together: one per core, so that a loaded
# machine still leaves the instruments and peers of their tests the time those need.
group_jobs=$jobs

need_cross=0 need_package=0
for s in "${steps[@]}"; do
  if [ "$s" = aarch64 ] || [ "$s" = install ]; then need_cross=1; fi
  if [ "$s" = install ]; then need_package=1; fi
done
qv_ensure_packages "${QV_BASE_PACKAGES[@]}" "${QV_TEST_PACKAGES[@]}"
[ $need_cross -eq 0 ] || qv_ensure_packages "${QV_CROSS_PACKAGES[@]}"
[ $need_package -eq 0 ] || qv_ensure_packages "${QV_PACKAGE_PACKAGES[@]}"

# Each step's time, and how much of it went to building, printed per step and at the end: CI has
# a time budget, and this shows where it goes.
build_seconds=0 summary=()

# A precompiled GoogleTest header pays on few cores only (see CMakeLists.txt).
precompiled=OFF
[ "$jobs" -gt 2 ] || precompiled=ON
configure_build() {  # dir, extra cmake args...
  local dir=$1; shift
  local t0=$SECONDS
  cmake -S . -B "$dir" -G Ninja -DQV_WARNINGS_AS_ERRORS=ON -DQV_QUICK_TEST_BUILD=ON -DQV_UNITY_BUILD=ON \
    -DQV_PRECOMPILED_TEST_HEADERS=$precompiled "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  build_seconds=$((build_seconds + SECONDS - t0))
}

# The build each step makes (the same for every step that shares a directory).
build_step() {  # step
  case $1 in
    native|bench|install) configure_build build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON ;;
    # Instrumented and emulated programs are slow to start: ctest runs each test file's tests in
    # one process (QV_TEST_GROUPS), and the tests a step leaves out by name are left out in them.
    asan) configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address -DQV_TEST_GROUPS=ON ;;
    tsan) configure_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=thread \
            -DQV_TEST_GROUPS=ON -DQV_TEST_GROUP_EXCLUDE='*NoTsan*' ;;
    fuzz) CC=clang CXX=clang++ configure_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=fuzz ;;
    # Release, as the package is made: the install step packages this build's libraries.
    aarch64) configure_build build/aarch64 -DCMAKE_BUILD_TYPE=Release \
               -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DQV_TEST_GROUPS=ON \
               -DQV_TEST_GROUP_EXCLUDE='*Realtime*' ;;
  esac
}

# Tests mostly wait on their peers and leave the cores idle much of the time: the next step's
# build runs meanwhile at the lowest priority, so that it takes only the time the tests leave.
# A step waits for its early build and shows what it printed; its own build then finds little
# or nothing left to do.
early_pid="" early_step="" early_log=""
start_early_build() {  # index of the current step
  local i
  # One at a time: a step without a build of its own (bench) leaves the one running alone.
  [ -z "$early_pid" ] || return 0
  for ((i = $1 + 1; i < ${#steps[@]}; i++)); do
    case ${steps[$i]} in
      asan|tsan|fuzz|aarch64)
        early_step=${steps[$i]} early_log=$(mktemp /tmp/qv_build_XXXXXX)
        (renice -n 19 -p "$BASHPID" >/dev/null && build_step "$early_step") >"$early_log" 2>&1 </dev/null &
        early_pid=$!
        return ;;
    esac
  done
}
finish_early_build() {  # step about to start
  [ -n "$early_pid" ] && [ "$early_step" = "$1" ] || return 0
  local t0=$SECONDS rc=0
  wait "$early_pid" || rc=$?
  cat "$early_log"; rm -f "$early_log"
  early_pid="" early_step=""
  build_seconds=$((build_seconds + SECONDS - t0))
  [ $rc -eq 0 ] || { echo "building ahead for $1 failed"; exit $rc; }
}
kill_tree() {  # pid: the process and all below it
  local c
  for c in $(awk -v p="$1" '$1 == "PPid:" && $2 == p { split(FILENAME, a, "/"); print a[3] }' \
               /proc/[0-9]*/status 2>/dev/null); do
    kill_tree "$c"
  done
  kill "$1" 2>/dev/null || true
}
stop_early_build() {  # a step failed while a build ran ahead
  [ -n "$early_pid" ] || return 0
  kill_tree "$early_pid"
  wait "$early_pid" 2>/dev/null || true
  rm -f "$early_log"
}
install_prefix=""
trap 'stop_early_build; [ -z "$install_prefix" ] || rm -rf "$install_prefix"' EXIT

run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  local n=$test_jobs
  ! grep -q '^QV_TEST_GROUPS:BOOL=ON' "$dir/CMakeCache.txt" || n=$group_jobs
  (cd "$dir" && ctest --output-on-failure -j "$n" "$@")
}

step_time() {  # seconds
  printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

all_start=$SECONDS
for index in "${!steps[@]}"; do
  step=${steps[$index]}
  echo "=== $step ==="
  step_start=$SECONDS build_seconds=0
  finish_early_build "$step"
  build_step "$step"
  start_early_build "$index"
  case $step in
    native)
      run_ctest build/native
      bash scripts/check-layers.sh || { echo "includes above run up a floor"; exit 1; }
      # Only the API may be exported, under the two sonames.
      for lib in qv_linux_aarch64 qv_linux_aarch64_cdecl; do
        so=build/native/lib/lib$lib.so
        readelf -d "$so" | grep -q "Library soname: \[lib$lib.so\]" || { echo "bad soname in $so"; exit 1; }
        bad=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v -E '^(CreateMultiSource|Multi_[A-Za-z0-9_]+)$' || true)
        [ -z "$bad" ] || { echo "unexpected exports in $so:"; echo "$bad"; exit 1; }
        ! nm -D "$so" | grep -q ' u ' || { echo "GNU-unique symbols in $so"; exit 1; }
      done
      ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build/asan
      ;;
    tsan)
      # The unload check counts threads, and ThreadSanitizer adds a thread of its own.
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan -E 'NoTsan|dlopen_lifecycle'
      ;;
    fuzz)
      # Each target is one process on one core: as many run side by side as there are cores.
      find build/fuzz/fuzz -maxdepth 1 -type f -executable -print0 | sort -z |
        xargs -0 -P "$jobs" -I{} bash -c '
          f=$1; log=$f.log
          # One write per target, so that the reports of targets ending together do not mix.
          if "$f" -max_total_time=30 -rss_limit_mb=2048 -print_final_stats=1 >"$log" 2>&1; then
            printf "%s\n" "$(echo "fuzzed $(basename "$f") for 30 s:"; tail -n 3 "$log")"
          else
            printf "%s\n" "$(echo "fuzz target $(basename "$f") failed:"; tail -n 60 "$log")"; exit 1
          fi' _ {}
      echo "fuzz: passed"
      ;;
    bench)
      # A smoke run only, so the native build's library serves (one compile less in CI); measure
      # in a Release build of its own: -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON.
      for b in build/native/bench/*; do
        [ -f "$b" ] && [ -x "$b" ] || continue
        QV_BENCH_IDLE_SECONDS=1 "$b" --benchmark_min_time=0.01 >/dev/null
      done
      echo "bench: built and smoke-run"
      ;;
    aarch64)
      QEMU_LD_PREFIX=/ run_ctest build/aarch64 -E 'Realtime' --timeout 600
      ;;
    install)
      # Reuses the native build directory (built by its step when it ran). The package comes from a
      # Release cross build of its own that holds only the libraries.
      prefix=$(mktemp -d /tmp/qv_install_XXXXXX)
      install_prefix=$prefix
      cmake --install build/native --prefix "$prefix" >/dev/null
      # A build directory configured before the multiarch rule keeps the library directory it chose.
      libdir=$prefix/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build/native/CMakeCache.txt)
      for lib in qv_linux_aarch64 qv_linux_aarch64_cdecl; do
        readelf -d "$libdir/lib$lib.so" | grep -q "Library soname: \[lib$lib.so\]" \
          || { echo "installed lib$lib.so lacks its soname"; exit 1; }
      done
      export PKG_CONFIG_PATH="$libdir/pkgconfig"
      # shellcheck disable=SC2046  # pkg-config's words are meant to split
      gcc -std=c11 -Wall -Wextra -Werror -o "$prefix/example" examples/example.c $(pkg-config --cflags --libs qv_multisource)
      LD_LIBRARY_PATH="$libdir" "$prefix/example" 3 >/dev/null
      unset PKG_CONFIG_PATH
      # The aarch64 step's Release build (built here when that step did not run): one cross build
      # of the library per CI run.
      cmake -S . -B build/aarch64 -G Ninja -DQV_WARNINGS_AS_ERRORS=ON -DQV_QUICK_TEST_BUILD=ON -DQV_UNITY_BUILD=ON \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
      t0=$SECONDS
      cmake --build build/aarch64 -j "$jobs" --target qv_linux_aarch64 qv_linux_aarch64_cdecl
      build_seconds=$((build_seconds + SECONDS - t0))
      rm -f build/aarch64/*.deb
      (cd build/aarch64 && cpack -G DEB >/dev/null)
      deb=$(ls build/aarch64/*.deb)
      [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || { echo "$deb is not arm64"; exit 1; }
      depends=$(dpkg-deb -f "$deb" Depends)
      for d in libc6 libstdc++6 libusb-1.0-0; do
        grep -q -E "(^|, )${d//+/\\+} \(>= [^)]+\)" <<<"$depends" || { echo "$deb: no versioned $d in Depends: $depends"; exit 1; }
      done
      # Listed once: grep -q stops reading early, and under pipefail the listing's broken pipe
      # would count as a missing file.
      listing=$(dpkg-deb -c "$deb")
      echo "$deb ($(stat -c %s "$deb") bytes), Depends: $depends"
      echo "$listing"
      multiarch=lib/aarch64-linux-gnu
      for f in $multiarch/libqv_linux_aarch64.so $multiarch/libqv_linux_aarch64_cdecl.so \
               include/qv_multisource.h $multiarch/pkgconfig/qv_multisource.pc; do
        grep -q "/usr/$f\$" <<<"$listing" || { echo "$deb lacks /usr/$f"; exit 1; }
      done
      unpacked=$prefix/deb
      dpkg-deb -x "$deb" "$unpacked"
      for lib in qv_linux_aarch64 qv_linux_aarch64_cdecl; do
        so=$unpacked/usr/$multiarch/lib$lib.so
        sections=$(readelf -S "$so")
        ! grep -q -E '\.(symtab|debug_info) ' <<<"$sections" || { echo "$deb: lib$lib.so is not stripped"; exit 1; }
        readelf -d "$so" | grep -q "Library soname: \[lib$lib.so\]" || { echo "$deb: lib$lib.so lacks its soname"; exit 1; }
      done
      grep -q "^libdir=\${prefix}/$multiarch\$" "$unpacked/usr/$multiarch/pkgconfig/qv_multisource.pc" \
        || { echo "$deb: the pkg-config file does not point at /usr/$multiarch"; exit 1; }
      echo "install: passed"
      ;;
    *) echo "unknown step $step"; exit 2 ;;
  esac
  took=$((SECONDS - step_start))
  line="$step: $(step_time $took) (build $(step_time $build_seconds), tests and checks $(step_time $((took - build_seconds))); $jobs build jobs, $test_jobs test jobs or $group_jobs test groups)"
  echo "=== $line ==="
  summary+=("$line")
done
printf '%s\n' "${summary[@]}"
echo "all test steps passed in $(step_time $((SECONDS - all_start))): ${steps[*]}"
