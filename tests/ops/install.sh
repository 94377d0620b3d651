#!/usr/bin/env bash
# The source install exactly as docs/OPERATING.md writes it, into a staging
# root: a program-only build that asks for none of the test libraries, an
# install that builds every installed target and strips it, the files where
# the walk-through says, hardened, working, and an uninstall that takes them
# away again and leaves the operator's Tarvo.Cfg.
#
# Usage: install.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-install.XXXXXX")
trap 'rm -rf "$dir"' EXIT
. "$src/tools/checks.sh"
build=$dir/build root=$dir/root
prefix=/usr/local

# The documented commands, with GoogleTest and Google Benchmark made
# unfindable: the program-only build must not look for them, nor for GMime.
cmake -S "$src" -B "$build" -G Ninja -DTARVO_BUILD_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }
check "program-only build: GMime is not looked for" bash -c "! grep -qi gmime '$build/CMakeCache.txt'"
cmake --build "$build" -j "$(nproc)" >"$dir/build.log" 2>&1 || { tail -30 "$dir/build.log"; exit 1; }
DESTDIR=$root cmake --install "$build" --strip >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; exit 1; }

at=$root$prefix
cgi=$at/lib/cgi-bin/tarvo
check "the gateway alone in its served folder" is "$(ls -A "$cgi")" "Tarvo"
for file in lib/tarvo/Tarvo-console lib/tarvo/Tarvo-fcgi lib/tarvo/libTarvo.so etc/tarvo/Tarvo.Cfg.sample \
  share/man/man1/Tarvo.1 share/man/man5/Tarvo.Cfg.5 share/doc/Tarvo/README.md share/doc/Tarvo/OPERATING.md; do
  check "installed: $file" test -s "$at/$file"
done
check "no Tarvo.Cfg is written" test ! -e "$at/etc/tarvo/Tarvo.Cfg"

# Stripped, and hardened as dpkg-buildflags would build them.
for binary in "$cgi/Tarvo" "$at/lib/tarvo/Tarvo-console" "$at/lib/tarvo/Tarvo-fcgi" "$at/lib/tarvo/libTarvo.so"; do
  name=${binary#"$at/"}
  readelf -SW "$binary" >"$dir/sections"
  readelf -dW "$binary" >"$dir/dynamic"
  readelf -lW "$binary" >"$dir/segments"
  readelf --dyn-syms -W "$binary" >"$dir/symbols"
  check "$name: stripped" bash -c "! grep -q -e '\\.symtab' -e '\\.debug_' '$dir/sections'"
  check "$name: read-only relocations" grep -q GNU_RELRO "$dir/segments"
  check "$name: bound at start-up" grep -q -E 'BIND_NOW|FLAGS_1.*NOW' "$dir/dynamic"
  check "$name: stack protector" grep -q __stack_chk_fail "$dir/symbols"
  check "$name: fortified calls" grep -q -E '__[a-z_]+_chk' "$dir/symbols"
done
check "Tarvo: a position-independent executable" bash -c "readelf -hW '$cgi/Tarvo' | grep -q 'DYN'"

# The installed program answers a phone, with the settings TARVO_CFG names,
# and says its version by hand.
printf 'Titulo=Instalado\r\n' >"$dir/Tarvo.Cfg"
env -i SERVER_SOFTWARE="Apache/2.4.72 (Debian)" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING= \
  HTTP_ACCEPT=text/vnd.wap.wml CGI_LOG_DIR="$dir" TARVO_CFG="$dir/Tarvo.Cfg" "$cgi/Tarvo" </dev/null >"$dir/out"
python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); open(sys.argv[2],"wb").write(d.partition(b"\r\n\r\n")[2])' \
  "$dir/out" "$dir/deck"
check "installed Tarvo: the login card with the named settings" grep -q 'title="Instalado"' "$dir/deck"
check "installed Tarvo: the deck compiles for a phone" \
  bash -c "/usr/lib/kannel/test/wml_tester -c ISO-8859-1 '$dir/deck' 2>/dev/null | grep -q 'wml_compile returned: 0'"
env -i SERVER_SOFTWARE="Apache/2.4.72 (Debian)" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING= \
  HTTP_ACCEPT=text/vnd.wap.wml CGI_LOG_DIR="$dir" TARVO_CFG="$at/etc/tarvo/Tarvo.Cfg.sample" "$cgi/Tarvo" \
  </dev/null >/dev/null 2>"$dir/err"
check "installed sample: every key known, nothing to report" is "$(cat "$dir/err")" ""
check "installed Tarvo: --version" is "$(env -i "$cgi/Tarvo" --version)" "Tarvo $(sed -n 's/^project(Tarvo VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"

# The documented uninstall takes every installed file and the gateway's own
# folders; an operator's Tarvo.Cfg stays, with its folder.
printf 'ServidorPop=localhost\r\n' >"$at/etc/tarvo/Tarvo.Cfg"
DESTDIR=$root cmake --build "$build" --target uninstall >"$dir/uninstall.log" 2>&1 || { cat "$dir/uninstall.log"; exit 1; }
check "uninstall: only the operator's Tarvo.Cfg is left" is \
  "$(cd "$root" && find . -type f | sort)" "./usr/local/etc/tarvo/Tarvo.Cfg"
check "uninstall: the gateway's folders are gone" is \
  "$(cd "$root" && find . -type d -iname tarvo | sort)" "./usr/local/etc/tarvo"
checks_done
