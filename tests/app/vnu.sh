#!/usr/bin/env bash
# The Nu HTML Checker (npm package vnu-jar, at the version the lock file in
# html/ pins) on Debian's Java runtime: installed into DIR the first time,
# then run over FILES, reporting errors only. Exits non-zero on any error.
# Usage: vnu.sh DIR FILE...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
shift
jar=$dir/node_modules/vnu-jar/build/dist/vnu.jar
if [ ! -f "$jar" ]; then
  mkdir -p "$dir"
  cp "$here/html/package.json" "$here/html/package-lock.json" "$dir/"
  # The package's own install script would fetch a Java runtime of its own:
  # the jar is in the package, and Debian's Java runs it.
  npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund --loglevel=error >&2
fi
exec java -jar "$jar" --errors-only "$@"
