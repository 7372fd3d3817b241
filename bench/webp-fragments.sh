#!/usr/bin/env bash
# Saves a 1200 x 800 photo-like picture (or PICTURE) as 1024 fragments (or CHUNKS), JPEG and
# WebP at the same quality, and prints for each the fragments' total bytes, the PSNR of the joined page against the
# picture (join --compare) and the save's CPU time (user + system, median of the rounds, rounds
# interleaved). Run after building the dev preset:
#
#     bash bench/webp-fragments.sh [QUALITY] [ROUNDS] [PICTURE CHUNKS]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
quality=${1:-75}
rounds=${2:-5}
picture=${3:-}
chunks=${4:-1024}
cli=$repo/build/bin/mosaicer-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$picture" ]; then cp "$picture" "$work/photo.jpg"; else "$repo/build/bin/make-sample" "$work/photo.jpg" 1200 800; fi

declare -A times
for ((round = 1; round <= rounds; round++)); do
  for format in jpeg webp; do
    out=$work/$format-$round
    sync
    # CPU time: the fragments' wall time is mostly the file system's.
    t=$( { /usr/bin/time -f '%U %S' "$cli" save "$work/photo.jpg" --chunks "$chunks" --seed 1 --out "$out" \
            --format "$format" --quality "$quality" --html "$out.html" --prefix "$format-$round/" ; } 2>&1 | tail -1)
    times[$format]+="$(awk '{print $1 + $2}' <<< "$t") "
  done
done

median() { tr ' ' '\n' <<< "$1" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
printf '| fragments (q %s) | files | total bytes | bytes / JPEG | PSNR dB | save CPU s (median of %s) | time / JPEG |\n' "$quality" "$rounds"
printf '|---|---:|---:|---:|---:|---:|---:|\n'
jpegBytes=$(cat "$work"/jpeg-1/* | wc -c)
jpegTime=$(median "${times[jpeg]}")
for format in jpeg webp; do
  files=$(find "$work/$format-1" -type f | wc -l)
  bytes=$(cat "$work/$format-1"/* | wc -c)
  psnr=$("$cli" join "$work/$format-1.html" --out "$work/$format.png" --compare "$work/photo.jpg" | sed -n 's/^PSNR: //p')
  t=$(median "${times[$format]}")
  printf '| %s | %s | %s | %.2f | %s | %s | %.2f |\n' "$format" "$files" "$bytes" \
    "$(bc -l <<< "$bytes / $jpegBytes")" "$psnr" "$t" "$(bc -l <<< "$t / $jpegTime")"
done
