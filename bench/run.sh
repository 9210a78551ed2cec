#!/usr/bin/env bash
# Times unbundle side by side with four yardsticks on the same bytes:
#   cat  - copying the bundle into one file, inside the kernel
#          (copy_file_range): the floor for any extractor;
#   dd   - the same copy with read and write in 128 KiB blocks (GNU dd): the
#          floor for a program that sees every byte, as unbundle must;
#   tar  - `tar -xf` of an uncompressed archive of the same member files;
#   awk  - bench/extract.awk, the few-line awk extractor (no byte rules).
#
# Environment:
#   SETS      data sets to run, any of 1..5 (default "1 2 3 4 5")
#   RUNS      timed runs per command, after one warm-up round (default 5)
#   UNBUNDLE  binary to time (default build/unbundle)
#   UNBUNDLE_ARGS  options given to it (default none), e.g. "--jobs=2"
#   BASELINE  another unbundle to time in the same rounds, as "baseline": the
#             build of an earlier commit, or the same binary with other options
#             (default: none). Its ratio is the change's cost: read it, not two
#             tables from different runs.
#   BASELINE_ARGS  options given to the baseline (default none), e.g. "--jobs=1"
#   AWK       awk to use for the awk yardstick (default awk)
#   RESULTS   where the table is written too (default build/bench-results.txt)
#   BENCH_TMP folder for data and outputs (default /dev/shm when it is a
#             writable tmpfs, else build/)
#
# The machine this runs on is shared and noisy, so the numbers worth reading
# are the ratios between commands timed in the same interleaved rounds, not
# the absolute times.
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
SETS=${SETS:-1 2 3 4 5}
RUNS=${RUNS:-5}
UNBUNDLE=${UNBUNDLE:-$root/build/unbundle}
UNBUNDLE_ARGS=${UNBUNDLE_ARGS:-}
BASELINE=${BASELINE:-}
BASELINE_ARGS=${BASELINE_ARGS:-}
AWK=${AWK:-awk}
RESULTS=${RESULTS:-$root/build/bench-results.txt}
GNU_TIME=/usr/bin/time
AWK_LIMIT=60
# The order moves by one command each round, so that none always runs just after
# the same neighbour: removing the previous command's output (8,000 files for
# set 1, 100,000 for set 3) leaves the kernel work that slows whoever runs next.
# Throw-away outputs go as soon as their run ends; the last round keeps those of
# tar, unbundle and awk for the comparisons (set 2: about 2.5 GiB of tmpfs).
CMDS=(cat dd tar awk unbundle)
SHOWN=(unbundle cat dd tar awk)
if [[ -n $BASELINE ]]; then
  CMDS+=(baseline)
  SHOWN+=(baseline)
fi

die() { echo "bench: $*" >&2; exit 2; }
note() { echo "bench: $*" >&2; }

[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive whole number, not '$RUNS'"
for s in $SETS; do [[ $s =~ ^[1-5]$ ]] || die "SETS takes numbers 1 to 5, not '$s'"; done
[[ -n ${SETS// /} ]] || die "SETS is empty"
((RUNS >= 5)) || note "RUNS=$RUNS: fewer than 5 timed runs make rough medians"
[[ -x $UNBUNDLE ]] || die "no executable at $UNBUNDLE (build it first, or set UNBUNDLE)"
[[ -x $GNU_TIME ]] || die "$GNU_TIME is missing: apt-get install time"
for tool in python3 tar timeout "$AWK" cat dd diff; do
  command -v "$tool" >/dev/null || die "$tool is not on PATH"
done
# status=none and the K suffix are GNU dd's.
dd --version 2>/dev/null | head -n 1 | grep -q coreutils || die "dd is not GNU dd (coreutils)"
UNBUNDLE=$(cd "$(dirname "$UNBUNDLE")" && pwd)/$(basename "$UNBUNDLE")
if [[ -n $BASELINE ]]; then
  [[ -x $BASELINE ]] || die "no executable at BASELINE=$BASELINE"
  BASELINE=$(cd "$(dirname "$BASELINE")" && pwd)/$(basename "$BASELINE")
fi

# shellcheck source=bench/common.sh
source "$here/common.sh"
make_work_folder unbundle-bench
trap 'exit 130' INT TERM
raw=$work/raw      # set cmd status median_us max_rss_kb
: >"$raw"
notes=()           # lines printed under the table
status=0

# Runs one command in a fresh output folder that holds the set's directories,
# timing only the command itself. Sets DUR_US, RSS_KB and RC.
run_cmd() {
  local cmd=$1 out=$2 t0 t1
  rm -rf "$out" && mkdir "$out" || die "cannot make $out"
  if [[ -s $data/dirs ]]; then
    (cd "$out" && xargs -d '\n' -a "$data/dirs" mkdir -p) || die "cannot make the directories in $out"
  fi
  cd "$out" || die "cannot enter $out"
  t0=${EPOCHREALTIME/./}
  case $cmd in
    cat) "$GNU_TIME" -f %M -o "$work/rss" cat "$data/bundle" >all.bundle 2>"$work/err" ;;
    dd)  "$GNU_TIME" -f %M -o "$work/rss" dd if="$data/bundle" of=all.bundle bs=128K status=none \
           2>"$work/err" ;;
    tar) "$GNU_TIME" -f %M -o "$work/rss" tar -xf "$data/files.tar" 2>"$work/err" ;;
    awk) "$GNU_TIME" -f %M -o "$work/rss" timeout "$AWK_LIMIT" "$AWK" -f "$here/extract.awk" \
           <"$data/bundle" 2>"$work/err" ;;
    # shellcheck disable=SC2086  # the options are words on purpose
    unbundle) "$GNU_TIME" -f %M -o "$work/rss" "$UNBUNDLE" $UNBUNDLE_ARGS <"$data/bundle" 2>"$work/err" ;;
    # shellcheck disable=SC2086
    baseline) "$GNU_TIME" -f %M -o "$work/rss" "$BASELINE" $BASELINE_ARGS <"$data/bundle" 2>"$work/err" ;;
  esac
  RC=$?
  t1=${EPOCHREALTIME/./}
  cd "$work" || die "cannot enter $work"
  DUR_US=$((t1 - t0))
  # GNU time puts a "Command exited with non-zero status" line first on failure.
  RSS_KB=$(tail -n 1 "$work/rss")
  [[ $RSS_KB =~ ^[0-9]+$ ]] || RSS_KB=0
}

median_us() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) exit 1
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%d\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

describe_tool() {
  case $1 in
    awk) local a; a=$(readlink -f "$(command -v "$AWK")")
         "$a" -W version 2>/dev/null | head -n 1 | grep . || "$a" --version 2>/dev/null | head -n 1 || echo "$a" ;;
    tar) tar --version | head -n 1 ;;
    dd)  dd --version | head -n 1 ;;
  esac
}

# Another job on a 2-core machine moves every ratio; the report says how busy it was.
load_at_start=$(cut -d ' ' -f 1-3 /proc/loadavg 2>/dev/null || echo unknown)
set_descs=()
for s in $SETS; do
  data=$work/set$s
  note "set $s: making the data in $data"
  python3 "$here/gen.py" "$s" "$data" || die "making set $s failed"
  # shellcheck source=/dev/null
  source "$data/info"
  bundle_mb=$(awk -v b="$BUNDLE_BYTES" 'BEGIN { printf "%.1f", b / 1e6 }')
  tar_mb=$(awk -v b="$TAR_BYTES" 'BEGIN { printf "%.1f", b / 1e6 }')
  set_descs+=("set $s: $DESC; bundle $bundle_mb MB, tar $tar_mb MB")

  declare -A times=() rss=() state=() failed_rc=()
  for c in "${CMDS[@]}"; do times[$c]=""; rss[$c]=0; state[$c]=ok; done

  for ((round = 0; round <= RUNS; round++)); do
    if ((round == 0)); then note "set $s: warm-up round"; else note "set $s: round $round of $RUNS"; fi
    last=$((round == RUNS))
    order=("${CMDS[@]:round % ${#CMDS[@]}}" "${CMDS[@]:0:round % ${#CMDS[@]}}")
    for c in "${order[@]}"; do
      [[ ${state[$c]} == ok ]] || continue
      out=$work/out-$c
      run_cmd "$c" "$out"
      if [[ $c == awk && $RC == 124 ]]; then
        state[$c]=over
        rss[$c]=$RSS_KB   # what it had grown to when stopped: a lower bound
        note "set $s: awk ran past ${AWK_LIMIT} s; not running it again on this set"
      elif ((RC != 0)); then
        state[$c]=failed
        failed_rc[$c]=$RC
        note "set $s: $c exited with status $RC; not running it again on this set"
        sed 's/^/    /' "$work/err" | head -n 5 >&2
      elif ((round > 0)); then
        times[$c]+="$DUR_US "
        ((RSS_KB > rss[$c])) && rss[$c]=$RSS_KB
      fi
      if ! ((last)) || [[ $c != tar && $c != unbundle && $c != awk ]]; then rm -rf "$out"; fi
    done
  done

  # awk does the same job without the byte rules, so on sets without CR bytes
  # its output must match tar's; if not, the yardstick is unfair.
  if [[ ${state[awk]} == ok && ${state[tar]} == ok && $s != 5 ]]; then
    if ! diff -rq "$work/out-tar" "$work/out-awk" >"$work/diff" 2>&1; then
      notes+=("set $s: awk's output differs from tar's (yardstick suspect): $(head -n 1 "$work/diff")")
    fi
  fi
  rm -rf "$work/out-awk"

  # One check per set that a fast answer is also the right one.
  if [[ ${state[unbundle]} == ok && ${state[tar]} == ok ]]; then
    if diff -rq "$work/out-tar" "$work/out-unbundle" >"$work/diff" 2>&1; then
      notes+=("set $s: unbundle's output equals tar's (diff -r)")
    else
      notes+=("set $s: WRONG OUTPUT: unbundle's output differs from tar's:")
      while IFS= read -r l; do notes+=("    $l"); done < <(head -n 5 "$work/diff")
      state[unbundle]=wrong
      status=1
    fi
  elif [[ ${state[unbundle]} != ok ]]; then
    notes+=("set $s: unbundle FAILED with exit status ${failed_rc[unbundle]}; output not checked")
    status=1
  else
    notes+=("set $s: tar failed, so unbundle's output was not checked")
  fi
  rm -rf "$work/out-tar" "$work/out-unbundle" "$data"

  for c in "${CMDS[@]}"; do
    med=-
    [[ -n ${times[$c]} ]] && med=$(tr ' ' '\n' <<<"${times[$c]}" | grep . | median_us)
    echo "$s $c ${state[$c]} $med ${rss[$c]} $BUNDLE_BYTES" >>"$raw"
  done
  unset times rss state failed_rc
done

# ---- report ----------------------------------------------------------------
report=$work/report
{
  echo "unbundle benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average at start $load_at_start, data and outputs in $BENCH_TMP"
  rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$root" diff --quiet HEAD 2>/dev/null || rev="$rev+changes"
  echo "unbundle: $UNBUNDLE $UNBUNDLE_ARGS(commit $rev); dd: $(describe_tool dd); tar: $(describe_tool tar); awk: $(describe_tool awk)"
  [[ -n $BASELINE ]] && echo "baseline: $BASELINE $BASELINE_ARGS"
  echo "median of $RUNS timed runs after one warm-up round, commands interleaved; MB/s = bundle bytes / 1e6 / median"
  echo "peak RSS = largest GNU time %M over the timed runs; awk is stopped after ${AWK_LIMIT} s (then: its size when stopped)"
  echo "ratio = unbundle's median / that command's median (below 1: unbundle is faster)"
  echo
  for d in "${set_descs[@]}"; do echo "$d"; done
  echo
  awk -v shown="${SHOWN[*]}" -v limit="$AWK_LIMIT" '
    function fmt_rss(k, over) { return k > 0 ? sprintf("%s%.1f", over ? "> " : "", k / 1024) : "-" }
    { key = $1 " " $2; st[key] = $3; med[key] = $4; rss[key] = $5; bytes[$1] = $6
      if (!($1 in seen)) { seen[$1] = 1; order[++nsets] = $1 } }
    END {
      n = split(shown, cmd, " ")
      printf "%-4s %-9s %10s %9s %13s %15s\n", "set", "command", "median s", "MB/s", "peak RSS MiB", "unbundle/this"
      printf "%-4s %-9s %10s %9s %13s %15s\n", "---", "-------", "--------", "----", "------------", "-------------"
      for (i = 1; i <= nsets; i++) {
        s = order[i]; u = s " unbundle"
        umed = (st[u] == "ok" || st[u] == "wrong") ? med[u] / 1e6 : -1
        for (j = 1; j <= n; j++) {
          key = s " " cmd[j]
          if (st[key] == "over") { t = "over " limit " s"; mbs = "-" }
          else if (st[key] == "failed") { t = "FAILED"; mbs = "-" }
          else { t = sprintf("%.3f", med[key] / 1e6); mbs = sprintf("%.1f", bytes[s] / med[key]) }
          if (cmd[j] == "unbundle") ratio = (st[key] == "wrong") ? "WRONG OUTPUT" : "-"
          else if (umed < 0) ratio = "-"
          else if (st[key] == "over") ratio = sprintf("< %.3f", umed / limit)
          else if (st[key] != "ok") ratio = "-"
          else ratio = sprintf("%.2f", umed / (med[key] / 1e6))
          printf "%-4s %-9s %10s %9s %13s %15s\n", s, cmd[j], t, mbs, fmt_rss(rss[key], st[key] == "over"), ratio
        }
      }
    }' "$raw"
  echo
  echo "targets (unbundle):"
  awk '
    { key = $1 " " $2; st[key] = $3; med[key] = $4; rss[key] = $5; sets[$1] = 1 }
    function check(s, other, limit, text,   u, o, r, verdict) {
      if (!(s in sets)) return
      u = s " unbundle"; o = s " " other
      if (st[u] != "ok") { printf "  %-40s %-12s %s\n", text, "-", "MISSED (unbundle " st[u] ")"; return }
      if (st[o] == "over") { r = med[u] / 1e6 / 60; verdict = r <= limit ? "met" : "MISSED"
        printf "  %-40s %-12s %s\n", text, sprintf("< %.3f", r), verdict; return }
      if (st[o] != "ok") { printf "  %-40s %-12s %s\n", text, "-", "not measured (" other " " st[o] ")"; return }
      r = med[u] / med[o]
      printf "  %-40s %-12s %s\n", text, sprintf("%.2f", r), r <= limit ? "met" : "MISSED"
    }
    END {
      check(1, "tar", 0.80, "set 1: unbundle/tar <= 0.80")
      check(2, "dd", 1.10, "set 2: unbundle/dd <= 1.10")
      check(3, "tar", 0.80, "set 3: unbundle/tar <= 0.80")
      check(4, "dd", 1.10, "set 4: unbundle/dd <= 1.10")
      check(5, "dd", 1.20, "set 5: unbundle/dd <= 1.20")
      # Sets 1 and 3 run with writer threads by default, the others (one member each) on one thread.
      for (s = 1; s <= 5; s++) {
        if (!(s in sets)) continue
        u = s " unbundle"
        limit = (s == 1 || s == 3) ? 16 : 4
        text = "set " s ": peak RSS < " limit " MiB"
        if (rss[u] == 0) { printf "  %-40s %-12s %s\n", text, "-", "not measured"; continue }
        printf "  %-40s %-12s %s\n", text, sprintf("%.1f MiB", rss[u] / 1024), rss[u] < limit * 1024 ? "met" : "MISSED"
      }
    }' "$raw"
  echo
  echo "checks:"
  for n in "${notes[@]}"; do echo "  $n"; done
} >"$report"

cat "$report"
cp "$report" "$RESULTS"
note "table written to $RESULTS"
exit "$status"
