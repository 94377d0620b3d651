# Named checks for the end-to-end scripts: each check prints nothing when it
# holds and a FAIL line when it does not, and the script goes on; the last
# line counts them. Source it, then:
#   check "what it shows" COMMAND [ARGS...]
#   check "what it shows" is "$got" "$want"
#   checks_done          # prints the count; fails when any check did
failures=0
passes=0
fail() {
  echo "  FAIL: $*"
  failures=$((failures + 1))
}
check() { # check DESCRIPTION CONDITION...
  local what=$1
  shift
  if "$@"; then passes=$((passes + 1)); else fail "$what"; fi
}
is() { [ "$1" = "$2" ] || { echo "    got '$1', want '$2'"; false; }; }
checks_done() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
