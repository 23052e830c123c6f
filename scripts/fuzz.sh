#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan in build-fuzz
# (only the libraries they need) and runs each for the given time (60 s
# unless told), QUILLMAR_JOBS at a time, then prints each one's executions, speed
# and coverage. Targets: json_document vault_file v1_migration dispatch breach_answers
# import_csv import_bitwarden_json import_xml bridge_messages remote_unlock_answers sync_merges
# hosted_sync_answers vault_header page_channel recycle_purge (all unless named). The corpus
# each run grows is kept in build-fuzz/fuzz-corpus, so later runs start from
# it; the committed seeds in tests/fuzz/corpus and
# the JSON parsing test suite in ../shared/data are read, never written.
# A finding is left in build-fuzz/fuzz-findings/<target>/ and fails the script.
# QUILLMAR_FUZZ_CMAKE_ARGS adds CMake settings to the build, one a line (CI's unity build);
# QUILLMAR_FUZZ_BUILD names another tree (CI's sanitizer tree, which has the targets built).
# QUILLMAR_FUZZ_WALL=<seconds> keeps the whole run near that wall time however many targets
# there are: each target gets its share of the jobs' time, at most the seconds asked per target
# and at least 5.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-60}
if (($# > 0)); then shift; fi
all_targets=(json_document vault_file v1_migration dispatch breach_answers import_csv import_bitwarden_json
  import_xml bridge_messages remote_unlock_answers sync_merges hosted_sync_answers vault_header page_channel
  recycle_purge)
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all_targets[@]}"); fi
for t in "${targets[@]}"; do
  if [[ " ${all_targets[*]} " != *" $t "* ]]; then
    echo "fuzz: unknown target $t (known: ${all_targets[*]})" >&2
    exit 2
  fi
done

build_dir=${QUILLMAR_FUZZ_BUILD:-build-fuzz}
jobs=${QUILLMAR_JOBS:-$(nproc)}
if [[ -n ${QUILLMAR_FUZZ_WALL:-} ]]; then
  rounds=$(((${#targets[@]} + jobs - 1) / jobs))
  share=$((QUILLMAR_FUZZ_WALL / rounds))
  share=$((share < 5 ? 5 : share))
  seconds=$((share < seconds ? share : seconds))
fi
shared_data=${QUILLMAR_SHARED_DATA_DIR:-$root/../shared/data}
psl_args=()
if [[ -f "$shared_data/public_suffix_list.dat" ]]; then
  psl_args=("-DQUILLMAR_PSL_FILE=$(cd "$shared_data" && pwd)/public_suffix_list.dat")
fi
extra_args=()
if [[ -n ${QUILLMAR_FUZZ_CMAKE_ARGS:-} ]]; then
  mapfile -t extra_args <<<"$QUILLMAR_FUZZ_CMAKE_ARGS"
fi

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILLMAR_FUZZ=ON \
  -DBUILD_TESTING=OFF -DQUILLMAR_BENCH=OFF -DQUILLMAR_BUILD_UI=OFF "${psl_args[@]}" "${extra_args[@]}" >/dev/null
cmake --build "$build_dir" --parallel "$jobs" --target "${targets[@]/#/fuzz_}"

# A finding must stop the run, whatever the environment says.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_target <target>: one libFuzzer run, its output in build-fuzz/fuzz-<target>.log.
run_target() {
  local t=$1 corpus="$build_dir/fuzz-corpus/$1" findings="$build_dir/fuzz-findings/$1"
  mkdir -p "$corpus" "$findings"
  local seeds=("tests/fuzz/corpus/$t")
  if [[ $t == json_document ]]; then
    seeds+=(tests/data/document)
    if [[ -d "$shared_data/JSONTestSuite/test_parsing" ]]; then
      seeds+=("$shared_data/JSONTestSuite/test_parsing")
    fi
  fi
  "$build_dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$build_dir/fuzz-$t.log" 2>&1
}

if [[ " ${targets[*]} " == *" json_document "* && ! -d "$shared_data/JSONTestSuite/test_parsing" ]]; then
  echo "fuzz: no JSON parsing test suite under $shared_data; seeding from tests/fuzz/corpus only"
fi

# QUILLMAR_JOBS targets at a time: each libFuzzer run is one process on one core, so every
# target still gets its full time to itself.
declare -A pid_of=() status_of=()
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: $t for ${seconds}s"
  run_target "$t" &
  pid_of[$t]=$!
  running=$((running + 1))
done
for t in "${targets[@]}"; do
  status=0
  wait "${pid_of[$t]}" || status=$?
  status_of[$t]=$status
done

summary=()
failed=()
for t in "${targets[@]}"; do
  log="$build_dir/fuzz-$t.log"
  findings="$build_dir/fuzz-findings/$t"
  status=${status_of[$t]}
  # libFuzzer's last status line ("#N DONE cov: C ft: F corp: …") and its final stats.
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")
  if ((status != 0)); then
    failed+=("$t")
    echo "fuzz: $t FOUND A FAULT (exit $status); log $log, reproducer in $findings/:" >&2
    grep -E 'ERROR|fuzz check failed|SUMMARY|Test unit written' "$log" >&2 || tail -20 "$log" >&2
  fi
  summary+=("$(printf '%-14s %12s %10s %8s %8s %8s %s' "$t" "${runs:--}" "${speed:--}" \
    "${cov:--}" "${ft:--}" "${corp:--}" "$( ((status == 0)) && echo ok || echo FOUND)")")
done

printf '%-14s %12s %10s %8s %8s %8s %s\n' target executions exec/s cov ft corpus result
printf '%s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
