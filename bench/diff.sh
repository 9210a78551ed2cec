#!/usr/bin/env bash
# Times unbundle -d, the review (bench/README.md, "Reviews"), and unpacking over a tree that
# already holds the bundle, on generated data:
#   unpack      set 3's bundle (100,000 members of three lines) unpacked into an empty folder:
#               the yardstick for the cases after it
#   over-same   the same bundle unpacked over the tree it makes: every member is unchanged, so
#               every file is only read
#   many-same   the same bundle reviewed against the tree it makes: nothing to print
#   many-1pct   the same against that tree with 1% of its lines changed
#   big-1pct    one member of 100,000 lines against its file with 1% of its lines changed
#   unrelated   one member of 100,000 lines against an unrelated file of as many: the search
#               gives up at its cost bound, and the member is told as changed with its sizes
#
# Environment: RUNS (default 5), UNBUNDLE (default build/unbundle), RESULTS (default
# build/bench-diff-results.txt), BENCH_TMP (default /dev/shm when it is a writable tmpfs).
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
RUNS=${RUNS:-5}
UNBUNDLE=${UNBUNDLE:-$root/build/unbundle}
RESULTS=${RESULTS:-$root/build/bench-diff-results.txt}
GNU_TIME=/usr/bin/time

die() { echo "bench-diff: $*" >&2; exit 2; }
note() { echo "bench-diff: $*" >&2; }

[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive whole number, not '$RUNS'"
[[ -x $UNBUNDLE ]] || die "no executable at $UNBUNDLE (build it first, or set UNBUNDLE)"
[[ -x $GNU_TIME ]] || die "$GNU_TIME is missing: apt-get install time"
UNBUNDLE=$(cd "$(dirname "$UNBUNDLE")" && pwd)/$(basename "$UNBUNDLE")
# shellcheck source=bench/common.sh
source "$here/common.sh"
make_work_folder unbundle-bench-diff
trap 'exit 130' INT TERM

note "making the data in $work"
python3 "$here/gen.py" 3 "$work/many" || die "making set 3 failed"
mkdir "$work/same" && (cd "$work/same" && "$UNBUNDLE" <"$work/many/bundle") || die "unpacking set 3 failed"
cp -a "$work/same" "$work/edited"
python3 - "$work" <<'EOF' || die "making the edited trees failed"
import os, random, sys
work = sys.argv[1]
rng = random.Random(23)
# 1% of the many set's lines: one line in each of 3,000 of its 100,000 three-line files.
paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(os.path.join(work, "edited")) for f in fs)
for path in rng.sample(paths, 3000):
    with open(path) as f:
        lines = f.readlines()
    lines[rng.randrange(len(lines))] = "edited %d\n" % rng.randrange(1 << 30)
    with open(path, "w") as f:
        f.writelines(lines)
def text(tag, count):
    return ["%s line %d %s\n" % (tag, i, "x" * rng.randrange(20, 60)) for i in range(count)]
big = text("big", 100000)
os.makedirs(os.path.join(work, "big"))
with open(os.path.join(work, "big.bundle"), "w") as f:
    f.write("###big.txt\n" + "".join(big) + "###EOF\n")
edited = list(big)
for i in rng.sample(range(len(edited)), 1000):
    edited[i] = "edited %d\n" % i
with open(os.path.join(work, "big", "big.txt"), "w") as f:
    f.writelines(edited)
os.makedirs(os.path.join(work, "unrelated"))
with open(os.path.join(work, "unrelated", "big.txt"), "w") as f:
    f.writelines(text("other", 100000))
EOF

# Runs case $1 once; sets DUR_US and RSS_KB.
run_case() {
  local t0 t1
  case $1 in
    unpack)
      rm -rf "$work/out" && mkdir "$work/out" || die "cannot make $work/out"
      t0=${EPOCHREALTIME/./}
      "$GNU_TIME" -f %M -o "$work/rss" "$UNBUNDLE" -C "$work/out" <"$work/many/bundle" 2>/dev/null ;;
    over-same)
      t0=${EPOCHREALTIME/./}
      "$GNU_TIME" -f %M -o "$work/rss" "$UNBUNDLE" -C "$work/same" <"$work/many/bundle" 2>/dev/null ;;
    many-same)
      t0=${EPOCHREALTIME/./}
      "$GNU_TIME" -f %M -o "$work/rss" "$UNBUNDLE" -d -C "$work/same" <"$work/many/bundle" >/dev/null 2>&1 ;;
    many-1pct)
      t0=${EPOCHREALTIME/./}
      "$GNU_TIME" -f %M -o "$work/rss" "$UNBUNDLE" -d -C "$work/edited" <"$work/many/bundle" >/dev/null 2>&1 ;;
    big-1pct)
      t0=${EPOCHREALTIME/./}
      "$GNU_TIME" -f %M -o "$work/rss" "$UNBUNDLE" -d -C "$work/big" <"$work/big.bundle" >/dev/null 2>&1 ;;
    unrelated)
      t0=${EPOCHREALTIME/./}
      "$GNU_TIME" -f %M -o "$work/rss" "$UNBUNDLE" -d -C "$work/unrelated" <"$work/big.bundle" >/dev/null 2>&1 ;;
  esac
  t1=${EPOCHREALTIME/./}
  DUR_US=$((t1 - t0))
  RSS_KB=$(tail -n 1 "$work/rss")
  [[ $RSS_KB =~ ^[0-9]+$ ]] || RSS_KB=0
}

CASES=(unpack over-same many-same many-1pct big-1pct unrelated)
declare -A times=() rss=()
for c in "${CASES[@]}"; do times[$c]=""; rss[$c]=0; done
for ((round = 0; round <= RUNS; round++)); do
  note "round $round of $RUNS (0: warm-up)"
  order=("${CASES[@]:round % ${#CASES[@]}}" "${CASES[@]:0:round % ${#CASES[@]}}")
  for c in "${order[@]}"; do
    run_case "$c"
    if ((round > 0)); then
      times[$c]+="$DUR_US "
      ((RSS_KB > rss[$c])) && rss[$c]=$RSS_KB
    fi
  done
done
rm -rf "$work/out"

median_s() {
  tr ' ' '\n' <<<"$1" | grep . | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f\n", m / 1e6 }'
}

{
  echo "unbundle -d benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
  echo "median of $RUNS timed runs after one warm-up round, cases interleaved"
  printf "%-10s %10s %13s\n" case "median s" "peak RSS MiB"
  declare -A med=()
  for c in "${CASES[@]}"; do
    med[$c]=$(median_s "${times[$c]}")
    printf "%-10s %10s %13.1f\n" "$c" "${med[$c]}" "$(awk -v k="${rss[$c]}" 'BEGIN { print k / 1024 }')"
  done
  echo
  echo "targets:"
  verdict() { awk -v r="$1" -v l="$2" 'BEGIN { print (r <= l ? "met" : "MISSED") }'; }
  r=$(awk -v a="${med[over-same]}" -v b="${med[unpack]}" 'BEGIN { printf "%.2f", a / b }')
  printf "  %-36s %-8s %s\n" "over-same / unpack <= 0.60" "$r" "$(verdict "$r" 0.60)"
  for c in many-same many-1pct; do
    r=$(awk -v a="${med[$c]}" -v b="${med[unpack]}" 'BEGIN { printf "%.2f", a / b }')
    printf "  %-36s %-8s %s\n" "$c / unpack <= 1.50" "$r" "$(verdict "$r" 1.50)"
  done
  for c in big-1pct unrelated; do
    printf "  %-36s %-8s %s\n" "$c under 1 s" "${med[$c]}" "$(verdict "${med[$c]}" 1.0)"
  done
} | tee "$RESULTS"
note "table written to $RESULTS"
