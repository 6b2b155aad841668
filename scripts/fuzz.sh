#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang with ASan and UBSan) and runs each for a while.
#   scripts/fuzz.sh <seconds> [target...]     every target when none is named
#   JOBS=n scripts/fuzz.sh ...                 build with n jobs (default: every core)
# Each target first replays the inputs that once broke it (fuzz/regressions/<target>/), then starts
# from its seed corpus (fuzz/corpus/<target>/) plus what earlier runs found, kept in
# build-fuzz/corpus/<target>/ (never in the tree). A crash, leak, time-out or memory blow-up fails
# the run, with the reproducer's path and the command that replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <seconds> [target...]" >&2
  exit 2
fi
seconds=$1
shift
all=(config_loader quarantine_loader gateway_dispatch gateway_wire cache_codec prefix_commands rate_limits rest_errors
     websocket_frames)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "unknown fuzz target '$t' (known: ${all[*]})" >&2; exit 2; }
done

bash scripts/bootstrap.sh
build=build-fuzz
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# One cache for every checkout: CMakeLists.txt calls ccache so that clones in other folders reuse
# the same entries.
start=$(date +%s)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DDOVARAZE_FUZZ=ON >/dev/null
ninja -C "$build" -j "${JOBS:-$(nproc)}" "${targets[@]}"
echo "fuzz build took $(( $(date +%s) - start ))s"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then export ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"; break; fi
done

failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  log="$build/artifacts/$t.log"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  [ -f "fuzz/dicts/$t.dict" ] && args+=(-dict="fuzz/dicts/$t.dict")
  echo "== $t: ${seconds}s"
  regressions=(fuzz/regressions/"$t"/*)
  if [ -e "${regressions[0]}" ] && ! "$build/bin/$t" -runs=1 "${regressions[@]}" >"$log" 2>&1; then
    failed+=("$t")
    tail -n 40 "$log"
    echo "FAILED: $t on an input that broke it before (fuzz/regressions/$t/; full log: $log)"
    continue
  fi
  # New inputs go to the first folder; the seeds are only read.
  if "$build/bin/$t" "${args[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1; then
    { grep -E "^#[0-9]+.* cov: " "$log" | tail -1
      grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" "$log"; } | sed 's/^/   /' || true
  else
    failed+=("$t")
    tail -n 60 "$log"
    reproducer=$(grep -o "Test unit written to .*" "$log" | tail -1 | sed 's/^Test unit written to //' || true)
    echo "FAILED: $t (full log: $log)"
    if [ -n "$reproducer" ]; then
      echo "reproducer: $reproducer"
      echo "replay:     $build/bin/$t $reproducer"
    fi
  fi
done
echo "fuzzing took $(( $(date +%s) - start ))s in all"
if ((${#failed[@]})); then
  echo "fuzz targets that found a fault: ${failed[*]}" >&2
  exit 1
fi
