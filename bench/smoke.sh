#!/usr/bin/env bash
# Runs every brellin-bench subcommand once on a few seconds of sound, so that the benchmark program is
# exercised by the test suite (and by its sanitizer build). usage: smoke.sh BRELLIN_BENCH PYTHON3
set -euo pipefail
bench=$1
python=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=4" -f lavfi -i "sine=frequency=660:duration=4" \
  -filter_complex amerge -ar 44100 "$tmp/tone.mp3"
"$python" "$here/../tests/fixtures/make_separation_nets.py" "$tmp/nets" >/dev/null
mkdir -p "$tmp/data/models"
cp "$tmp/nets/gain4.onnx" "$tmp/data/models/htdemucs_fp16weights.onnx"

# Each must succeed and end with one JSON line.
check() {
  local out
  out=$("$bench" "$@")
  tail -n 1 <<<"$out" | "$python" -c 'import json, sys; json.loads(sys.stdin.read())'
}
check decode "$tmp/tone.mp3"
check network "$tmp/tone.mp3"
check notes "$tmp/tone.mp3"
check transcribe "$tmp/tone.mp3" --out "$tmp/transcribed"
check separate "$tmp/tone.mp3" --model "$tmp/nets/gain4.onnx" --out "$tmp/separated" 2>/dev/null
check writers --minutes 0.2 --repeat 1
check job "$tmp/tone.mp3" --data "$tmp/data"
check job "$tmp/tone.mp3" --stems --data "$tmp/data" 2>/dev/null
check command get_status '{}' --data "$tmp/data"
check media-server --requests 3 --slow 10 --idle 10 --non-reading 8 --churn 2 --hold 20 --gap-ms 0

# A failure prints the user's text and exits non-zero.
if "$bench" decode "$tmp/missing.mp3" 2>"$tmp/err"; then
  echo "decode of a missing file succeeded" >&2
  exit 1
fi
grep -qx "opening $tmp/missing.mp3" "$tmp/err"
echo "smoke: every subcommand ran"
