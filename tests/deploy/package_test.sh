#!/usr/bin/env bash
# The Debian package from end to end: CPack builds it from BUILD_DIR, lintian
# finds no error, dpkg -i installs it, the installed binary runs as the
# wxnotice user with the installed configuration pointed at the suite's
# MariaDB (status 2 while a table is missing, serving once the installed
# schema is loaded), and dpkg --purge leaves none of its files behind.
#   package_test.sh BUILD_DIR
# Needs root and the suite's database (WXNOTICE_TEST_MYSQL and
# WXNOTICE_TEST_MYSQL_SOCKET, set by scripts/test); exits 77 (skipped)
# without them.
set -euo pipefail
build=$1

fail() { echo "FAIL: $*" >&2; exit 1; }
((EUID == 0)) || { echo "skipped: dpkg -i needs root"; exit 77; }
[[ -n ${WXNOTICE_TEST_MYSQL:-} && -n ${WXNOTICE_TEST_MYSQL_SOCKET:-} ]] || { echo "skipped: no test database"; exit 77; }

work=$(mktemp -d)
db=wxt_package_$$
pid=
cleanup() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
  dpkg-query -W wxnotice >/dev/null 2>&1 && dpkg_locked --purge wxnotice >/dev/null
  mariadb -S "$WXNOTICE_TEST_MYSQL_SOCKET" -u root -e "DROP DATABASE IF EXISTS $db" || true
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg refuses at once while another install holds its lock: wait for it.
dpkg_locked() {
  local i
  for ((i = 0; i < 300; i++)); do
    if dpkg "$@" 2>"$work/dpkg.err"; then return 0; fi
    grep -q 'lock' "$work/dpkg.err" || { cat "$work/dpkg.err" >&2; return 1; }
    sleep 2
  done
  cat "$work/dpkg.err" >&2
  return 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" || { cat "$work/cpack.log"; fail cpack; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$work/out/wxnotice_${version}_amd64.deb
[[ -f $deb ]] || fail "no $deb: $(ls "$work/out")"

echo "== contents"
dpkg-deb --contents "$deb" | awk '{print $6}' >"$work/contents"
for path in ./usr/bin/wxnotice ./lib/systemd/system/wxnotice.service ./etc/wxnotice/conf.toml \
            ./usr/share/wxnotice/schema.sql ./usr/share/wxnotice/migrations/0001_delivery.sql \
            ./usr/share/doc/wxnotice/copyright; do
  grep -qx "$path" "$work/contents" || fail "$path is not in the package"
done
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) == /etc/wxnotice/conf.toml ]] || fail "conffiles"
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for lib in libmariadb3 libcurl4 libssl3 adduser; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib (dpkg-shlibdeps)"
done

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$work/lintian.log" || fail "lintian found errors"

echo "== dpkg -i"
dpkg-query -W wxnotice >/dev/null 2>&1 && fail "wxnotice is installed already"
dpkg_locked -i "$deb"
dpkg -L wxnotice >"$work/installed"
getent passwd wxnotice >/dev/null || fail "no wxnotice user"
[[ $(stat -c '%U:%G %a' /etc/wxnotice/conf.toml) == "root:wxnotice 640" ]] || fail "conf.toml is $(stat -c '%U:%G %a' /etc/wxnotice/conf.toml)"
grep -q '^ExecStart=/usr/bin/wxnotice -conf /etc/wxnotice/conf.toml$' /lib/systemd/system/wxnotice.service ||
  fail "the unit does not start /usr/bin/wxnotice"

echo "== run the installed binary"
main_port=$(free_port)
admin_port=$(free_port)
dsn="${WXNOTICE_TEST_MYSQL}${db}?parseTime=true"
mariadb -S "$WXNOTICE_TEST_MYSQL_SOCKET" -u root -e "CREATE DATABASE $db CHARACTER SET utf8mb4"
# What an operator edits in the installed file.
sed -i -e "s|^listen = .*|listen = \"127.0.0.1:$main_port\"|" \
       -e "/^\[admin\]/,/^\[/ s|^listen = .*|listen = \"127.0.0.1:$admin_port\"|" \
       -e "s|^dsn = .*|dsn = \"$dsn\"|" /etc/wxnotice/conf.toml
# As the unit runs it: the wxnotice user (setpriv execs, so $! is the
# service). A sanitized tree's binary keeps its leak check for the suite's
# other tests.
service=(env ASAN_OPTIONS=detect_leaks=0 setpriv --reuid=wxnotice --regid=wxnotice --init-groups
         /usr/bin/wxnotice -conf /etc/wxnotice/conf.toml)
status=0
"${service[@]}" >"$work/first.out" 2>&1 || status=$?
cat "$work/first.out"
((status == 2)) || fail "status $status on an empty database, wanted 2"
grep -q 'the database lacks' "$work/first.out" || fail "no word of the missing table"

mariadb -S "$WXNOTICE_TEST_MYSQL_SOCKET" -u root "$db" </usr/share/wxnotice/schema.sql
"${service[@]}" >"$work/serve.out" 2>&1 &
pid=$!
for ((i = 0; i < 100; i++)); do
  [[ $(curl -s "http://127.0.0.1:$admin_port/healthz" || true) == ok ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/serve.out"; fail "the service ended"; }
  sleep 0.3
done
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$admin_port/readyz") == 200 ]] || fail "not ready"
answer=$(curl -s "http://127.0.0.1:$main_port/notice/msgtype")
[[ $answer == '{"success":true,"code":200,"message":"ok","data":[]}' ]] || fail "GET /notice/msgtype: $answer"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || { cat "$work/serve.out"; fail "status $status after SIGTERM"; }

echo "== dpkg --purge"
dpkg_locked --purge wxnotice
left=()
while read -r path; do
  [[ -e $path && ! -d $path ]] && left+=("$path")
done <"$work/installed"
for dir in /etc/wxnotice /usr/share/wxnotice /usr/share/doc/wxnotice /var/log/wxnotice /var/cache/wxnotice; do
  [[ -e $dir ]] && left+=("$dir")
done
((${#left[@]} == 0)) || fail "left behind: ${left[*]}"
getent passwd wxnotice >/dev/null && fail "the wxnotice user is left"
echo "PASS"
