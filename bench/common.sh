# What bench/run.sh and bench/diff.sh share: where data and outputs go. Sourced, not run.
#
# make_work_folder PREFIX: sets BENCH_TMP (default /dev/shm when it is a writable tmpfs, else
# build/) to an absolute path, makes it and RESULTS' folder, makes RESULTS absolute (the runs
# change directory), and sets `work` to a fresh folder PREFIX.XXXXXX in BENCH_TMP, removed on exit.
# Needs `root`, `RESULTS` and `die`.
make_work_folder() {
  if [[ -z ${BENCH_TMP:-} ]]; then
    if [[ -d /dev/shm && -w /dev/shm && $(stat -f -c %T /dev/shm) == tmpfs ]]; then
      BENCH_TMP=/dev/shm
    else
      BENCH_TMP=$root/build
    fi
  fi
  mkdir -p "$BENCH_TMP" "$(dirname "$RESULTS")" || die "cannot make $BENCH_TMP or the folder of $RESULTS"
  RESULTS=$(cd "$(dirname "$RESULTS")" && pwd)/$(basename "$RESULTS")
  BENCH_TMP=$(cd "$BENCH_TMP" && pwd)
  work=$(mktemp -d "$BENCH_TMP/$1.XXXXXX") || die "cannot make a folder in $BENCH_TMP"
  # shellcheck disable=SC2064  # the folder is known now
  trap "rm -rf '$work'" EXIT
}
