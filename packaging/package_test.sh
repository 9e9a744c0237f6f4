#!/usr/bin/env bash
# The install tree, the unit and the Debian package of a build: package_test.sh BUILD_DIR
# [ALLOCATOR] (mimalloc when the build links it, libc for the sanitizer builds).
# Installs into a temporary DESTDIR, verifies the unit with systemd-analyze, builds the package
# with cpack and compares its contents with the installed tree, then runs the package's postinst
# against a temporary root with a recording systemctl. Needs no running systemd.
set -euo pipefail
build="$(cd "$1" && pwd)"
allocator="${2:-libc}"
tmp="$(mktemp -d /tmp/tarnwick-package-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
files_of() { (cd "$1" && find . -mindepth 1 ! -type d | sort); }

# Install tree: the executable and the unit, nothing under /etc or /var.
DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr >/dev/null
files_of "$tmp/root" >"$tmp/installed"
printf '%s\n' ./usr/bin/tarnwick-agent ./usr/lib/systemd/system/tarnwick-agent.service >"$tmp/want"
diff -u "$tmp/want" "$tmp/installed" || fail "installed tree"
[ -x "$tmp/root/usr/bin/tarnwick-agent" ] || fail "executable not executable"
unit="$tmp/root/usr/lib/systemd/system/tarnwick-agent.service"

# The unit starts the installed executable and passes systemd's own checks (run on a copy that
# points at the executable in DESTDIR, which verify requires to exist).
grep -qx 'ExecStart=/usr/bin/tarnwick-agent' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'Restart=always' "$unit" || fail "Restart"
mkdir "$tmp/verify"
sed "s|^ExecStart=/usr/bin/|ExecStart=$tmp/root/usr/bin/|" "$unit" >"$tmp/verify/tarnwick-agent.service"
if ! systemd-analyze verify "$tmp/verify/tarnwick-agent.service" >"$tmp/verify.out" 2>&1; then
  cat "$tmp/verify.out" >&2
  fail "systemd-analyze verify"
fi
if [ -s "$tmp/verify.out" ]; then
  cat "$tmp/verify.out" >&2
  fail "systemd-analyze verify complained"
fi

# The package holds exactly the installed tree, the same unit, and depends on what it links.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.out" 2>&1 || { cat "$tmp/cpack.out" >&2; fail cpack; }
deb="$(find "$tmp/pkg" -maxdepth 1 -name '*.deb')"
[ -n "$deb" ] || fail "no .deb"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$tmp/packaged"
diff -u "$tmp/installed" "$tmp/packaged" || fail "package contents differ from the installed tree"
dpkg-deb -x "$deb" "$tmp/x"
cmp "$unit" "$tmp/x/usr/lib/systemd/system/tarnwick-agent.service" || fail "packaged unit"
depends="$(dpkg-deb -f "$deb" Depends)"
libs=(libssh-4 libcurl4 libssl3 libstdc++6)
if [ "$allocator" = mimalloc ]; then
  libs+=(libmimalloc2.0)
  # The packaged executable starts on that allocator, not on glibc's malloc.
  started="$(MIMALLOC_VERBOSE=1 "$tmp/x/usr/bin/tarnwick-agent" --version 2>&1)"
  [[ "$started" == *"mimalloc: process init"* ]] || fail "the executable does not run on mimalloc: $started"
fi
for lib in "${libs[@]}"; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

# postinst: registers the unit, and enables and starts it only when a configuration exists.
dpkg-deb -e "$deb" "$tmp/control"
mkdir -p "$tmp/bin" "$tmp/host/run/systemd/system"
printf '#!/bin/sh\necho "$*" >>"%s/calls"\n' "$tmp" >"$tmp/bin/systemctl"
chmod +x "$tmp/bin/systemctl"
run_postinst() { : >"$tmp/calls"; DPKG_ROOT="$tmp/host" PATH="$tmp/bin:$PATH" sh "$tmp/control/postinst" configure; }
run_postinst
grep -qx 'daemon-reload' "$tmp/calls" || fail "postinst did not reload: $(cat "$tmp/calls")"
if grep -Eq 'start|enable' "$tmp/calls"; then fail "postinst without configuration: $(cat "$tmp/calls")"; fi
mkdir -p "$tmp/host/etc/tarnwick-agent"
: >"$tmp/host/etc/tarnwick-agent/config.yaml"
run_postinst
grep -qx 'enable tarnwick-agent.service' "$tmp/calls" || fail "postinst with configuration: $(cat "$tmp/calls")"
grep -qx 'restart tarnwick-agent.service' "$tmp/calls" || fail "postinst with configuration: $(cat "$tmp/calls")"
echo "package $(basename "$deb"): ok"
