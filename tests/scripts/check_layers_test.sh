#!/usr/bin/env bash
# scripts/check-layers resolves a quoted include as the compiler does (beside the file first, then
# under src/) before it applies the layers: each include planted in a copy of the tree fails or
# passes as its resolved file says, naming the file and the line it stands on.
set -euo pipefail
script=$1
tree=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# include line | file it is appended to | expected output ("" when the check passes)
cases=(
  '#include "../app/command.hpp"|logging/file.cpp|base includes faces (app/command.hpp)'
  '#include "./../../src/app/command.hpp"|logging/file.cpp|base includes faces (app/command.hpp)'
  '#include "../../db/manager.hpp"|db/postgres/listing.cpp|drivers includes services (db/manager.hpp)'
  '#include "../mysql/listing.hpp"|db/postgres/listing.cpp|one engine'"'"'s folder includes another'"'"'s (db/mysql/listing.hpp)'
  '#include "../mcp/protocol.hpp"|commands/plugins.cpp|commands/ never includes mcp/ (mcp/protocol.hpp)'
  '#include "file.hpp"|logging/file.cpp|'
  '#include "../codec/codec.hpp"|logging/file.cpp|'
  '#include "codec/codec.hpp"|logging/file.cpp|'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r include file expected <<< "$entry"
  rm -rf "$work/src"
  cp -r "$tree" "$work/src"
  echo "$include" >> "$work/src/$file"
  line=$(wc -l < "$work/src/$file")
  status=0
  out=$("$script" "$work/src") || status=$?
  if [ -z "$expected" ]; then
    want_out="" want_status=0
  else
    want_out="src/$file:$line: $expected" want_status=1
  fi
  if [ "$out" != "$want_out" ] || [ "$status" -ne "$want_status" ]; then
    echo "FAIL: $include in $file: status $status, output:"
    echo "$out"
    echo "expected status $want_status and: $want_out"
    failed=1
  fi
done
exit $failed
