#!/usr/bin/env bash
# Builds every libFuzzer target with clang in build-fuzz/ and runs each in
# turn for a while, keeping its corpus in build-fuzz/corpus/<target>/.
#   scripts/fuzz.sh [seconds]   seconds per target (60)
# A crash leaves its input in build-fuzz/crashes/<target>/ and fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds]" >&2; exit 2; }
"$root/scripts/install-deps.sh" --fuzz

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DOSDFLASH_FUZZ=ON -DOSDFLASH_GUI=OFF -DOSDFLASH_WERROR=ON

# Each target registers itself in fuzz-targets/ (osdflash_fuzz_target).
targets=()
for listed in "$build"/fuzz-targets/*; do
  [[ -e "$listed" ]] && targets+=("$(basename "$listed")")
done
[[ ${#targets[@]} -gt 0 ]] || { echo "no fuzz targets" >&2; exit 1; }
cmake --build "$build" --target "${targets[@]}"

failed=()
for target in "${targets[@]}"; do
  read -r -a command < "$build/fuzz-targets/$target"
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  echo "== $target for ${seconds}s"
  if ! "${command[@]}" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus"; then
    failed+=("$target")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing found failures in: ${failed[*]} (inputs in $build/crashes/)" >&2
  exit 1
fi
echo "fuzzed ${#targets[@]} target(s) for ${seconds}s each: no failures"
