#!/usr/bin/env bash
# Runs a Windows test program under Wine: wine_run.sh BUILD_DIR PROGRAM [ARGS...]
#
# Wine keeps its C: drive in a prefix of this build's own. Wine 8 cannot make symbolic
# links itself (its CreateSymbolicLinkW does nothing), so the links the tests need are
# made here as Unix links, which Wine resolves like Windows links; the program finds
# them in the folder CORVANE_TEST_LINK_FOLDER names.
set -euo pipefail
build=$1
shift

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
if [ ! -d "$WINEPREFIX/drive_c/windows" ]; then
  "$wine" cmd /c exit >/dev/null 2>&1 || true
fi
windows="$WINEPREFIX/drive_c/windows"
mkdir -p "$windows/system32/config"
[ -e "$windows/win.ini" ] || : >"$windows/win.ini"

links="$build/link-fixture"
rm -rf "$links"
mkdir -p "$links/plain-dir"
ln -s "$windows" "$links/windows-dir"
ln -s "$windows/system32/config" "$links/config-dir"
ln -s "$windows/win.ini" "$links/windows-file"
ln -s "$links/plain-dir" "$links/plain-link"
export CORVANE_TEST_LINK_FOLDER="Z:${links//\//\\}"

rc=0
"$wine" "$@" || rc=$?
"$wineserver" -k >/dev/null 2>&1 || true
exit "$rc"
