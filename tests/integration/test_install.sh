#!/usr/bin/env bash
# Installs the build into a temporary prefix, starts the installed service from its bin/ without a
# library path and stops it with SIGTERM; then builds the Debian package and checks its contents.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'kill -9 "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for path in bin/parlen config/default_config.yaml logs lib/systemd/system/parlen.service; do
    [ -e "$prefix/$path" ] || fail "missing $path in the install"
done
ls "$prefix"/lib/libombrix.so* >/dev/null 2>&1 || fail "libombrix is not installed"
[ "$(readlink "$prefix/bin/logs")" = "../logs" ] || fail "bin/logs does not point at ../logs"
# Asked of the loader the binary names, not of the host's ldd: in a cross build that would only
# say "not a dynamic executable" and find nothing missing.
interpreter=$(readelf -l "$prefix/bin/parlen" | sed -n 's/.*interpreter: \(.*\)]/\1/p')
[ -n "$interpreter" ] || fail "the installed parlen names no program loader"
libraries=$(env -u LD_LIBRARY_PATH "$interpreter" --list "$prefix/bin/parlen") ||
    fail "the loader cannot list the installed parlen's libraries"
if grep -q 'not found' <<<"$libraries"; then
    echo "$libraries"
    fail "the installed parlen does not find its libraries"
fi

cd "$prefix/bin"
OMBRIX_DEVICE="$work/no-board" env -u LD_LIBRARY_PATH ./parlen >"$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
    grep -q "Parlen started successfully" "$work/out.txt" && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/out.txt"; fail "parlen exited during start-up"; }
    sleep 0.1
done
grep -q "Parlen started successfully" "$work/out.txt" || { cat "$work/out.txt"; fail "parlen did not start"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 15 ] || { cat "$work/out.txt"; fail "exit status $status instead of 15"; }
grep -q "Parlen shutdown complete" "$prefix/logs/parlen.log" || fail "no log in $prefix/logs/parlen.log"
echo "installed service started and stopped (status 15)"

cd "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
deb=$(ls "$work"/package/*.deb)
contents=$(dpkg-deb -c "$deb")
for path in bin/parlen config/default_config.yaml lib/systemd/system/parlen.service; do
    grep -q "$path" <<<"$contents" || fail "package lacks $path"
done
dpkg-deb -I "$deb" postinst >/dev/null || fail "package has no postinst"
echo "package $(basename "$deb") holds the service"
