# What the whole-process benchmarks share. Source it after setting dir (the
# benchmark's temporary folder).
#
# measure OUT COMMAND...: runs COMMAND with stdin from /dev/null and stdout
# into OUT; sets MS to its wall time in milliseconds and KB to its peak
# resident set in kilobytes, as GNU time reads it from the kernel for that
# one process (env execs the program, so the process is the program's).
# GNU time forks itself to start it, so a process smaller than GNU time
# would show GNU time's size; every process measured here is larger.
measure() {
  local out=$1 t0 t1
  shift
  t0=${EPOCHREALTIME//[!0-9]/}
  /usr/bin/time -f %M -o "$dir/rss" "$@" </dev/null >"$out" || return
  t1=${EPOCHREALTIME//[!0-9]/}
  MS=$(((t1 - t0) / 1000)).$(((t1 - t0) % 1000 / 100))
  KB=$(tail -n 1 "$dir/rss")
}

# median N...: the middle of the numbers (the upper one of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# highest N...: the largest of the whole numbers.
highest() { printf '%s\n' "$@" | sort -n | tail -n 1; }
# mb KB: kilobytes as megabytes with one decimal.
mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB", k / 1024}'; }
