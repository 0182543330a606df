#!/usr/bin/env bash
# End-to-end test of the settings program under Wine, in a fresh prefix on a virtual display:
# the install through its window, then what it left behind (install folder, config.json, the
# workspace, the Run value, the shortcuts read back through the shell), the service answering
# /health from Linux, and a settings change that restarts the service with the new workspace.
#
#   windows_install_e2e.sh SETTINGS.exe win32-probe.exe WORK_DIR
#
# Exit status 0 on success, 77 when Wine or Xvfb is missing (skipped), 1 on a failure.
set -uo pipefail
settings_exe=$1 probe_exe=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../tools/wine-run
command -v wine >/dev/null && command -v Xvfb >/dev/null || { echo "SKIP: Wine or Xvfb missing"; exit 77; }

failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# Polls COMMAND until it succeeds or SECONDS have passed.
wait_until() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

rm -rf "$work"
mkdir -p "$work/home"
# Wine wants absolute paths.
work=$(cd "$work" && pwd)
settings_exe=$(realpath "$settings_exe") probe_exe=$(realpath "$probe_exe")
# A fresh prefix; HOME inside the work folder, so that Wine links none of the user's folders.
export HOME=$work/home WINEPREFIX=$work/prefix
cleanup() { "$wine_run" --shutdown >/dev/null 2>&1; }
trap cleanup EXIT
"$wine_run" --prepare >/dev/null 2>&1
export WINE_RUN_DISPLAY=1
[ -f "$WINEPREFIX/xvfb.display" ] || { fail "no virtual display"; exit 1; }

user_dir=$WINEPREFIX/drive_c/users/$(id -un)
root=$user_dir/AppData/Local/TSLY/JianyingBridge
root_win='C:\users\'"$(id -un)"'\AppData\Local\TSLY\JianyingBridge'
# A port of its own: an existing config.json's set values are kept by the install.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$root"
printf '{"listen_port": %s}\n' "$port" >"$root/config.json"
cp "$settings_exe" "$work/TSLY-Jianying-Bridge-Settings.exe"

workspace_win='C:\e2e\工作区'
workspace=$WINEPREFIX/drive_c/e2e/工作区
echo "== install"
# Output into files, never through pipes: programs Wine starts on the way (its services, the
# desktop, the bridge) outlive the call and would hold a pipe open.
"$wine_run" "$probe_exe" install 'Z:'"${work//\//\\}"'\TSLY-Jianying-Bridge-Settings.exe' \
  "$workspace_win" >"$work/install.out" 2>"$work/install.err"
out=$(tr -d '\r' <"$work/install.out")
echo "$out"
check "the install ends with the success box and the program exits 0" \
  grep -q "exit 0" <<<"$out"

for file in tsly-jianying-bridge.exe TSLY-Jianying-Bridge-Settings.exe config.json \
  JIANYING_BRIDGE_INSTALL.pdf tessaly-mark.ico run-bridge.ps1 stop-bridge.ps1 uninstall-bridge.ps1; do
  check "install folder holds $file" test -s "$root/$file"
done
cmp -s "$settings_exe" "$root/TSLY-Jianying-Bridge-Settings.exe" &&
  pass "the installed settings tool is the program itself" ||
  fail "the installed settings tool is the program itself"
config_value() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$root/config.json" "$1"; }
check "config.json keeps the preset port" test "$(config_value listen_port)" = "$port"
check "config.json names the workspace" test "$(config_value workspace_dir)" = "$workspace_win"
check "config.json names the export folder inside it" \
  test "$(config_value jianying_export_dir)" = "$workspace_win"'\exports'
check "the workspace folder exists" test -d "$workspace"

"$wine_run" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'TSLY Jianying Bridge' \
  >"$work/run.out" 2>/dev/null
run=$(tr -d '\r' <"$work/run.out")
echo "$run"
check "the Run value starts the installed service with its config" \
  grep -qF "\"$root_win\\tsly-jianying-bridge.exe\" --config \"$root_win\\config.json\"" <<<"$run"

link() {
  "$wine_run" "$probe_exe" shortcut "$1" >"$work/link.out" 2>/dev/null
  tr -d '\r' <"$work/link.out"
}
desktop='C:\users\'"$(id -un)"'\Desktop'
menu='C:\users\'"$(id -un)"'\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\TSLY Jianying Bridge'
expected_settings="$root_win\\TSLY-Jianying-Bridge-Settings.exe
--configure
$root_win
$root_win\\tessaly-mark.ico,0"
for lnk in "$desktop\\TSLY Jianying Bridge Settings.lnk" "$menu\\TSLY Jianying Bridge Settings.lnk"; do
  got=$(link "$lnk")
  [ "$got" = "$expected_settings" ] && pass "shortcut $lnk" || { fail "shortcut $lnk"; echo "$got"; }
done
got=$(link "$menu\\卸载 TSLY 剪映桥接程序.lnk")
expected_uninstall="C:\\windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe
-NoProfile -ExecutionPolicy Bypass -File \"$root_win\\uninstall-bridge.ps1\"
C:\\windows\\System32\\WindowsPowerShell\\v1.0
$root_win\\tessaly-mark.ico,0"
[ "${got,,}" = "${expected_uninstall,,}" ] && pass "the uninstall shortcut" ||
  { fail "the uninstall shortcut"; echo "$got"; }
echo "skip running the uninstall shortcut: it runs PowerShell, which Wine cannot run"

health() { curl -sf --max-time 2 "http://127.0.0.1:$port/health"; }
health_workspace() { health | python3 -c 'import json,sys; print(json.load(sys.stdin)["workspaceDir"])' 2>/dev/null; }
health_ok() { health >/dev/null; }
check "the service answers /health from Linux" wait_until 60 health_ok
echo "health: $(health)"

echo "== settings"
new_workspace_win='C:\e2e\新工作区'
"$wine_run" "$probe_exe" settings "$root_win\\TSLY-Jianying-Bridge-Settings.exe" \
  "$new_workspace_win" >"$work/settings.out" 2>"$work/settings.err"
out=$(tr -d '\r' <"$work/settings.out")
echo "$out"
check "the save ends with the confirmation box and the window closes" grep -q "exit 0" <<<"$out"
check "config.json names the new workspace" test "$(config_value workspace_dir)" = "$new_workspace_win"
check "the new workspace folder exists" test -d "$WINEPREFIX/drive_c/e2e/新工作区"
restarted() { [ "$(health_workspace)" = "$new_workspace_win" ]; }
check "the restarted service serves the new workspace" wait_until 60 restarted
echo "health: $(health)"

[ $failures -eq 0 ] && echo "all passed" || echo "$failures failed"
[ $failures -eq 0 ]
