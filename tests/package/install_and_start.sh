#!/usr/bin/env bash
# The Debian packages of this build. Every library their programs link has a licence that allows a
# proprietary program (scripts/licence-check), and the service's systemd unit verifies as installed
# (scripts/unit-check). The window's package, unpacked with dpkg-deb -x into a temporary root: the
# program answers --version and --help without a window, and started from there under a virtual X
# server it shows its window (found by its title), makes its work folder owner-only, writes nothing
# into its own files, and ends on SIGTERM.
# Usage: install_and_start.sh BUILD_DIR
set -euo pipefail

build="$1"
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)"
tmp="$(mktemp -d)"
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/deb" > "$tmp/cpack.log") || { cat "$tmp/cpack.log" >&2; fail "cpack"; }
deb="$(ls "$tmp"/deb/avisora_*_amd64.deb)"
service_deb="$(ls "$tmp"/deb/avisora-descadastro_*_amd64.deb)"
"$scripts/licence-check" "$deb" "$service_deb" || fail "a linked library's licence does not allow the packages"
"$scripts/unit-check" "$service_deb" || fail "the service's systemd unit does not verify"
dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || fail "dpkg-shlibdeps found no Qt dependency"

exe="$tmp/root/usr/bin/avisora"
[ -x "$exe" ] || fail "no /usr/bin/avisora"
for f in usr/share/applications/avisora.desktop usr/share/metainfo/com.torvel.avisora.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/avisora.svg usr/share/icons/hicolor/48x48/apps/avisora.png \
         usr/share/icons/hicolor/256x256/apps/avisora.png usr/share/avisora/schema.sql \
         usr/share/avisora/demo.sql usr/share/avisora/MarketingOutubro2016.jpg usr/share/avisora/manual/index.html; do
  [ -f "$tmp/root/$f" ] || fail "the package lacks /$f"
done

# No display at all: these must not try to open one.
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$exe" --version | grep -qx 'avisora [0-9.]*' || fail "--version"
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$exe" --help | grep -q '^Uso: avisora' || fail "--help"

# A contact base from the packaged schema, and a settings file pointing at it.
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
export FIREBIRD_LOCK="$tmp/fblock"
mkdir -p "$HOME" "$FIREBIRD_LOCK" "$XDG_CONFIG_HOME/Torvel"
echo "CREATE DATABASE '$tmp/contatos.fdb' USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET NONE;" | isql-fb -q -bail
isql-fb -q -bail -user SYSDBA -i "$tmp/root/usr/share/avisora/schema.sql" "$tmp/contatos.fdb"
printf '[General]\nDatabaseName=%s\nDatabaseUserName=SYSDBA\n' "$tmp/contatos.fdb" > "$XDG_CONFIG_HOME/Torvel/Avisora.ini"
chmod 600 "$XDG_CONFIG_HOME/Torvel/Avisora.ini"

(cd "$tmp/root" && find . -printf '%p %s %T@ %m\n' | sort) > "$tmp/before"

cat > "$tmp/inside-x.sh" <<'INNER'
#!/usr/bin/env bash
# Runs inside the virtual X server: start, look for the window's title, stop by pid.
exe="$1"
cd "$2"
unset QT_QPA_PLATFORM
"$exe" > "$3/program.log" 2>&1 &
pid=$!
shown=no
for _ in $(seq 1 200); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Torvel - Avisora"'; then shown=yes; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
code=$?
echo "shown=$shown exit=$code"
INNER
# xvfb-run -a can lose the race for a display number to another virtual server starting at once.
for _ in 1 2 3; do
  result="$(xvfb-run -a -s '-screen 0 1280x800x24' bash "$tmp/inside-x.sh" "$exe" "$tmp/home" "$tmp")"
  grep -q 'could not connect to display' "$tmp/program.log" || break
  sleep 1
done
echo "$result"
[ "$result" = "shown=yes exit=0" ] || { cat "$tmp/program.log" >&2; fail "the window did not show, or the program did not end on SIGTERM"; }

(cd "$tmp/root" && find . -printf '%p %s %T@ %m\n' | sort) > "$tmp/after"
diff "$tmp/before" "$tmp/after" || fail "the program wrote into its own files"
work="$XDG_DATA_HOME/Torvel/Avisora"
[ -d "$work" ] || fail "no work folder $work"
[ "$(stat -c %a "$work")" = 700 ] || fail "the work folder is not owner-only"
echo "ok"
