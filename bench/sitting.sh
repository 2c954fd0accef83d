#!/bin/bash
# The render path's figures in one sitting, each the median of several runs, so that
# they can be compared with each other on a machine whose speed changes by the hour:
# the register-heavy module to WAV on one core and at 48000 Hz on two, the card with
# its level meters off and on (interleaved), the web binding under node, and renders
# side by side (aggregate over one render's throughput, at 2, 4 and 8).
#
#   bench/sitting.sh [--no-web] [--no-jobs]
#
# Build first: make bench (build/release), and make web-build for the web figure.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${BENCH_BUILD:-build/release}
W=${WEB_BUILD:-build/web}
web=1 jobs=1
for a in "$@"; do
    case $a in
    --no-web) web=0 ;;
    --no-jobs) jobs=0 ;;
    *) echo "usage: bench/sitting.sh [--no-web] [--no-jobs]" >&2; exit 2 ;;
    esac
done

need() {
    if [[ ! -e $1 ]]; then
        echo "bench/sitting.sh: $1 is missing; build it first ($2)" >&2
        exit 1
    fi
}
for b in bench_render_file bench_gf1_render; do need "$B/$b" "make bench"; done
if ((jobs)); then need "$B/bench_render_jobs" "make bench, or --no-jobs"; fi
if ((web)); then need "$W/dmdl.js" "make web-build, or --no-web"; fi

# The processors this shell may use, in order: one, two and up to eight of them.
mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
if ((${#cpus[@]} < 2)); then
    echo "bench/sitting.sh: needs two processors in the affinity mask" >&2
    exit 1
fi
one=${cpus[0]}
two=${cpus[0]},${cpus[1]}
up_to_eight=$(IFS=,; echo "${cpus[*]:0:8}")

medians() { grep "_median" | grep -oE "x_realtime(_cpu)?=[0-9.]+k?" | tr '\n' ' '; echo; }

echo "$(date -u '+%F %H:%M:%S') UTC, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
echo -n "to WAV, native rate, one core:       "
taskset -c "$one" "$B/bench_render_file" --benchmark_filter='^RenderFile/native/0/' \
    --benchmark_repetitions=5 --benchmark_min_time=0.5 2>/dev/null | medians
echo -n "to WAV, 48000 Hz, two cores:         "
taskset -c "$two" "$B/bench_render_file" --benchmark_filter='^RenderFile/48000/48000/' \
    --benchmark_repetitions=5 --benchmark_min_time=0.5 2>/dev/null | medians
# Levels off, on and off again, fifteen times: the cost of the meters as the median of
# fifteen ratios, each of a run to the mean of the two around it (a drift cancels).
card() {
    taskset -c "$one" "$B/bench_gf1_render" --benchmark_filter="^CardAlone/levels:$1/vectors:$2/" \
        --benchmark_min_time=0.05 2>/dev/null | grep -oE "x_realtime=[0-9.]+k?" | sed 's/x_realtime=//'
}
for vectors in 1 2; do
    echo -n "card alone, cost of the level meters ($([ $vectors = 1 ] && echo 128-bit || echo widest) path): "
    for _ in $(seq 15); do
        echo "$(card 0 $vectors) $(card 1 $vectors) $(card 0 $vectors)"
    done | python3 -c '
import statistics, sys
value = lambda t: float(t.rstrip("k")) * (1000 if t.endswith("k") else 1)
costs = sorted((value(a) + value(c)) / 2 / value(b) - 1 for a, b, c in (l.split() for l in sys.stdin))
print(f"median {100 * statistics.median(costs):.1f} % (min {100 * costs[0]:.1f}, max {100 * costs[-1]:.1f})")'
done
if ((web)); then
    echo -n "web binding in node, two cores:      "
    NODE_PATH=/usr/share/nodejs taskset -c "$two" node bench/web/binding.js --build "$W" --seconds 20 \
        --runs 5 2>&1 | grep '^simd'
fi
if ((jobs)); then
    # Seven runs of one render each; each figure is the median of its seven.
    echo "renders side by side on ${up_to_eight}: aggregate / one render at 2, 4, 8 (medians of 7)"
    for _ in 1 2 3 4 5 6 7; do
        taskset -c "$up_to_eight" "$B/bench_render_jobs" --benchmark_filter='writer:0' 2>/dev/null |
            grep -oE "^RenderJobs/rate:[0-9]+/jobs:[0-9]+|x_aggregate=[0-9.]+k?" | paste - - | tr '\n' ' '
        echo
    done | python3 -c '
import statistics, sys
value = lambda t: float(t.rstrip("k")) * (1000 if t.endswith("k") else 1)
runs = []
for line in sys.stdin:
    words = line.split()
    runs.append({words[i]: value(words[i + 1].split("=")[1]) for i in range(0, len(words), 2)})
def scaling(rate):
    return [statistics.median(r[f"RenderJobs/rate:{rate}/jobs:{n}"] / r[f"RenderJobs/rate:{rate}/jobs:1"]
                              for r in runs) for n in (2, 4, 8)]
native, resampled = scaling(0), scaling(48000)
print("  native " + " ".join(f"{v:.2f}" for v in native) + "   48000 Hz " + " ".join(f"{v:.2f}" for v in resampled))'
fi
