#!/usr/bin/env bash
# End to end: multipart uploads through a real web server, sent with curl as
# a browser sends a form (-F), and hand-made bodies where the layout
# matters. The upload test CGI (UploadCgi) answers with every field, the
# temporary files as it finds them during the request, and its peak memory;
# the gateway (Tarvo), which does not take uploads, must refuse them.
#
# Usage: upload_e2e.sh apache|lighttpd UPLOAD_CGI TARVO
set -euo pipefail
server=$1 program=$2 gateway=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/checks.sh"
. "$root/tools/webserver.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-upload-$server.XXXXXX")
WEB_PID=
cleanup() {
  stop_pid "$WEB_PID"
  rm -rf "$dir"
}
trap cleanup EXIT

web_prepare "$dir" "$program" || exit 1
cp "$gateway" "$dir/cgi-bin/" && chmod 755 "$dir/cgi-bin/$(basename "$gateway")"
name=$(basename "$program")
# The CGI's TempDir is "Temp" beside it, and the program makes it there on
# its first upload: the web server's CGI user may write the program's folder.
temp="$dir/cgi-bin/Temp"
cgi_user=$(id -un)
if [ "$(id -u)" = 0 ] && [ "$server" = apache ]; then
  cgi_user=www-data
  chown www-data:www-data "$dir/cgi-bin"
fi
port=$(free_port)
"web_start_$server" "$dir" "$port"
if ! wait_port "$port" 20; then
  cat "$dir"/*error.log >&2
  exit 1
fi
base="http://127.0.0.1:$port/cgi-bin/$name"
crlf=$'\r\n'


# ask TITLE CURL-ARGS...: one request; the header block in $dir/head, the
# body in $dir/body; prints the status line and the body's first lines.
ask() {
  local title=$1
  shift
  echo "== $server: $title"
  curl -sS --noproxy '*' --max-time 300 -D "$dir/head" -o "$dir/body" "$@" || fail "curl failed: $title"
  sed -n '1s/\r$//p' "$dir/head" | sed 's/^/   < /'
  head -c 2000 "$dir/body" | head -n 12 | sed 's/\r$//; s/^/   | /'
}
# post_body TITLE BOUNDARY FILE [QUERY]: FILE as a multipart body.
post_body() {
  ask "$1" -H "Content-Type: multipart/form-data; boundary=$2" --data-binary "@$3" "$base?${4:-}"
}
status() { sed -n '1s/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p' "$dir/head" | tr -d '\r'; }
body_has() { grep -qF -- "$1" "$dir/body"; }
sha() { sha256sum "$1" | cut -d' ' -f1; }
sha_of() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
# field NAME: "LENGTH SHA256" of the field's value as the CGI received it.
field() { sed -n "s/^field $1 \([0-9]* [0-9a-f-]*\)\r\$/\1/p" "$dir/body"; }
# files: "SIZE MODE SHA256" of each temporary file the CGI found, one a line.
files() { sed -n 's/^file [^ ]* \(.*\)\r$/\1/p' "$dir/body"; }
paths() { sed -n 's/^file \([^ ]*\) .*$/\1/p' "$dir/body"; }
peak_kb() { sed -n 's/^peak_kb \([0-9]*\)\r$/\1/p' "$dir/body"; }
temp_empty() { [ -z "$(ls -A "$temp" 2>/dev/null)" ] || { ls -la "$temp"; false; }; }

printf 'plain text\r\nwith two lines\r\n' >"$dir/small.txt"

ask "text fields and a file" -F a=1 -F 'b=two words' -F "up=@$dir/small.txt;type=text/plain" "$base"
check "fields: 200" is "$(status)" 200
check "fields: a" body_has "a=1$crlf"
check "fields: a blank in a value" body_has "b=two words$crlf"
check "fields: the browser's file name" body_has "up=small.txt$crlf"
check "fields: the part's content type" body_has "up_CONTENT_TYPE=text/plain$crlf"
check "fields: the file is in Temp beside the program" is "$(paths)" "$temp/$(paths | xargs -r basename)"
check "fields: the file is named zn<N>.tmp" bash -c "[[ '$(paths | xargs -r basename)' =~ ^zn[0-9]{1,7}\.tmp$ ]]"
check "fields: the file holds the bytes sent, readable by its owner only" is "$(files)" \
  "$(stat -c %s "$dir/small.txt") 600 $(sha "$dir/small.txt")"
check "fields: the CGI's user made the folder" is "$(stat -c %U "$temp" 2>/dev/null)" "$cgi_user"
check "fields: the folder is open to that user only" is "$(stat -c %a "$temp" 2>/dev/null)" 700
check "fields: the temporary file is gone after the request" temp_empty

head -c 70000 /dev/urandom | base64 -w 76 >"$dir/long.txt"
ask "a text field of 70000 bytes and one name twice" -F "long=<$dir/long.txt" -F n=first -F n=second "$base"
check "long field: one value, every byte" is "$(field long)" "$(stat -c %s "$dir/long.txt") $(sha "$dir/long.txt")"
check "one name twice: values joined by CR LF" body_has "n=first${crlf}second$crlf"

# A browser's form with the file input left empty, and a field after it.
nb=----nofile7d4e2a
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="up"; filename=""\r\n' "$nb"
  printf 'Content-Type: application/octet-stream\r\n\r\n\r\n'
  printf -- '--%s\r\nContent-Disposition: form-data; name="after"\r\n\r\nyes\r\n--%s--\r\n' "$nb" "$nb"
} >"$dir/nofile.body"
post_body "no file chosen" "$nb" "$dir/nofile.body"
check "no file: an empty field" body_has "up=$crlf"
check "no file: no temporary file" is "$(files)" ""
check "no file: the field after it" body_has "after=yes$crlf"

# The delimiter after a file is moved across the last bytes of the CGI's
# first full 16384-byte window and past it; the file must be whole each
# time. The header block is read from the first window, so the content
# starts at the front of the second.
bb=----edge5c1f09b3a7
offsets_ok=0
offsets=0
for ((d = 16384 - ${#bb} - 2 - 14; d <= 16384 + 2; d++)); do
  head -c "$d" /dev/zero | tr '\0' 'e' >"$dir/edge.bin"
  {
    printf -- '--%s\r\nContent-Disposition: form-data; name="up"; filename="edge.bin"\r\n\r\n' "$bb"
    cat "$dir/edge.bin"
    printf '\r\n--%s\r\nContent-Disposition: form-data; name="next"\r\n\r\n%s\r\n--%s--\r\n' "$bb" \
      "$(head -c 60 /dev/zero | tr '\0' 'n')" "$bb"
  } >"$dir/edge.body"
  curl -sS --noproxy '*' --max-time 60 -o "$dir/body" -H "Content-Type: multipart/form-data; boundary=$bb" \
    --data-binary "@$dir/edge.body" "$base"
  offsets=$((offsets + 1))
  if [ "$(files)" = "$d 600 $(sha "$dir/edge.bin")" ] && body_has "next=$(head -c 60 /dev/zero | tr '\0' 'n')$crlf"; then
    offsets_ok=$((offsets_ok + 1))
  else
    echo "   delimiter at $d: $(files)"
  fi
done
echo "== $server: boundary at $offsets offsets around the end of a full window"
check "window edge: every file whole" is "$offsets_ok" "$offsets"
check "window edge: no temporary file left" temp_empty

head -c $((100 * 1024 * 1024)) /dev/urandom >"$dir/big.bin"
ask "a 100 MB file" -F "up=@$dir/big.bin" "$base"
check "100 MB: every byte in the temporary file" is "$(files)" "$((100 * 1024 * 1024)) 600 $(sha "$dir/big.bin")"
echo "   peak resident memory of the CGI: $(peak_kb) kB"
# Not a measurement (bench/ has that): a body held whole would need 100 MB.
check "100 MB: streamed, not held (peak under a quarter of the file)" \
  test "$(peak_kb)" -lt $((100 * 1024 / 4))
check "100 MB: the temporary file is gone after the request" temp_empty
rm -f "$dir/big.bin"

# A client that goes away in the middle of a file: the server ends the CGI
# before its request is over, and the part already stored must go too.
# (lighttpd takes the whole body before it starts a CGI, so there the
# client cannot leave in the middle.)
if [ "$server" = apache ]; then
  head -c $((20 * 1024 * 1024)) /dev/urandom >"$dir/slow.bin"
  echo "== $server: a client that gives up in the middle of a 20 MB file"
  curl -sS --noproxy '*' --limit-rate 2M -o /dev/null -F "up=@$dir/slow.bin" "$base" 2>/dev/null &
  client=$!
  for ((i = 0; i < 100; i++)); do
    [ -n "$(ls -A "$temp" 2>/dev/null)" ] && break
    sleep 0.1
  done
  sleep 0.5
  echo "   stored so far: $(ls -l "$temp" 2>/dev/null | sed -n 2p)"
  check "abort: a part was being stored" test -n "$(ls -A "$temp" 2>/dev/null)"
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true  # it was killed
  for ((i = 0; i < 100; i++)); do
    [ -z "$(ls -A "$temp" 2>/dev/null)" ] && break
    sleep 0.1
  done
  check "abort: the stored part is gone once the CGI has been ended" temp_empty
  rm -f "$dir/slow.bin"
fi

# Malformed bodies: the error page with the parser's message; a file
# already stored is deleted all the same.
printf 'no line end at all' >"$dir/noline.body"
post_body "a body without a line end" x "$dir/noline.body"
check "no boundary: the error page" body_has "Fileupload: No boundary"
fb=----nofield3b9a
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="up"; filename="f.bin"\r\n\r\n' "$fb"
  head -c 20000 /dev/zero | tr '\0' 'f'
  printf '\r\n--%s\r\n\r\n' "$fb"
  head -c 40000 /dev/zero | tr '\0' 'g'
  printf '\r\n--%s--\r\n' "$fb"
} >"$dir/nofield.body"
post_body "a part without headers, the body going on" "$fb" "$dir/nofield.body"
check "no field info: the error page" body_has "Fileupload: No FieldInfo"
check "no field info: the stored file is deleted all the same" temp_empty

ask "a handler that cancels at the first file" -F a=1 -F "up=@$dir/small.txt" -F b=2 "$base?cancel=1"
check "cancel: 200" is "$(status)" 200
check "cancel: the field before the file stays" body_has "a=1$crlf"
check "cancel: nothing after it" bash -c "! grep -qE '^(b|up)=' '$dir/body'"
check "cancel: the query string is still read" body_has "cancel=1$crlf"
check "cancel: no temporary file" temp_empty

# Someone who can write to the folder lays, at the names the upload will
# draw first, a link to a file the CGI's user may write, a link to nowhere
# in a folder it may write, and a file of their own. The upload must take
# the next free name and leave all three as they were.
printf 'precious' >"$dir/victim" && chmod 666 "$dir/victim"
ln -s "$dir/victim" "$temp/zn11.tmp"
ln -s "$dir/log/planted-by-link" "$temp/zn12.tmp"
printf 'planted' >"$temp/zn13.tmp" && chmod 666 "$temp/zn13.tmp"
ask "names already taken by links and a file" -H 'X-Upload-Numbers: 11,12,13' -F "up=@$dir/small.txt" "$base"
check "taken names: the next free name is used" is "$(paths)" "$temp/zn14.tmp"
check "taken names: it holds the upload, owner-only" is "$(files)" \
  "$(stat -c %s "$dir/small.txt") 600 $(sha "$dir/small.txt")"
check "taken names: the linked file is untouched" is "$(cat "$dir/victim")" precious
check "taken names: nothing was created through the dangling link" test ! -e "$dir/log/planted-by-link"
check "taken names: the planted file is untouched" is "$(cat "$temp/zn13.tmp")" planted
check "taken names: the links and the file are still there" is "$(ls "$temp" | tr '\n' ' ')" "zn11.tmp zn12.tmp zn13.tmp "
rm -f "$temp"/zn1[123].tmp

# The gateway does not take uploads, whatever the form.
ask "the gateway, an upload from a phone" -H 'Accept: text/vnd.wap.wml' -F a=1 -F "up=@$dir/small.txt" \
  "http://127.0.0.1:$port/cgi-bin/$(basename "$gateway")"
check "gateway: the WML error card" body_has '<card id="Exception" newcontext="false" title="Server error">'
check "gateway: refused as PUT" body_has 'Error: Method not allowed (PUT)'
check "gateway: no temporary file" temp_empty

stop_pid "$WEB_PID"
WEB_PID=
checks_done
