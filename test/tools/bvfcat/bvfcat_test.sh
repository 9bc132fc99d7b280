#!/bin/sh
# Usage: bvfcat_test.sh BVFCAT CAPNP SCHEMA TESTDATA
set -eu
bvfcat=$1 capnp=$2 schema=$3 data=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A batch written by the capnp tool, behind the 80-byte prefix (79 zero bytes, then "1").
{ head -c 79 /dev/zero; printf 1; "$capnp" encode --packed "$schema" PackedBVF < "$data/batch.txt"; } \
  > "$tmp/batch"
"$bvfcat" "$tmp/batch" > "$tmp/out"
diff -u "$data/batch.jsonl" "$tmp/out"
"$bvfcat" < "$tmp/batch" | diff -u "$data/batch.jsonl" -
"$bvfcat" - < "$tmp/batch" | diff -u "$data/batch.jsonl" -

# A batch with no records prints nothing.
{ head -c 80 /dev/zero; echo '()' | "$capnp" encode --packed "$schema" PackedBVF; } > "$tmp/none"
"$bvfcat" "$tmp/none" > "$tmp/out"
[ ! -s "$tmp/out" ] || { echo "empty batch printed:"; cat "$tmp/out"; exit 1; }

# Bad input: exit code 1, a message naming the fault, nothing on standard output.
fails() {  # NAME EXPECTED-TEXT FILE
  set +e
  "$bvfcat" "$3" > "$tmp/o" 2> "$tmp/e"
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || { echo "$1: exit code $rc, want 1"; exit 1; }
  grep -q "$2" "$tmp/e" || { echo "$1: error lacks '$2':"; cat "$tmp/e"; exit 1; }
  [ ! -s "$tmp/o" ] || { echo "$1: wrote to standard output"; exit 1; }
}
head -c 50 /dev/zero > "$tmp/short"
fails short "shorter than the 80-byte batch prefix" "$tmp/short"
head -c 80 /dev/zero > "$tmp/prefix-only"
fails prefix-only "batch is empty" "$tmp/prefix-only"
{ head -c 80 /dev/zero; printf '\377\001\002'; } > "$tmp/garbage"
fails garbage "malformed" "$tmp/garbage"
head -c 120 "$tmp/batch" > "$tmp/truncated"
fails truncated "malformed" "$tmp/truncated"
fails missing "No such file" "$tmp/does-not-exist"
echo "bvfcat: all checks passed"
