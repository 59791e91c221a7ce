# Sourced by the benchmarks' run.sh (after `work` is set to a scratch folder): whole-process
# timings of a command and the best of several.
#   keep best_t best_m "$(timed "$work/out" cmd args...)"

# one timed run of a command, its output to the named file: wall seconds (nanosecond clock) and
# peak resident set (KB)
timed() {
  local out=$1 start end
  shift
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/m" "$@" > "$out"
  end=$(date +%s%N)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", (b - a) / 1e9}') $(cat "$work/m")"
}

# keeps the smaller time and the larger peak of a pair "t m" in the named variables
keep() {
  local -n best_t=$1 best_m=$2
  local t m
  read -r t m <<< "$3"
  if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then best_t=$t; fi
  if [ -z "$best_m" ] || [ "$m" -gt "$best_m" ]; then best_m=$m; fi
}
