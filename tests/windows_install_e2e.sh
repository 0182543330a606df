#!/usr/bin/env bash
# End-to-end test of the settings program under Wine, in a fresh prefix on a virtual display:
# the install through its window, then what it left behind (install folder, config.json, the
# workspace, the Run value, the shortcuts read back through the shell), the service answering
# /health from Linux, and a settings change that restarts the service with the new workspace.
#
#   windows_install_e2e.sh SETTINGS.exe win32-probe.exe WORK_DIR VERSION
#
# VERSION is the build's version, which the Apps & features entry must show.
#
# Exit status 0 on success, 77 when Wine or Xvfb is missing (skipped), 1 on a failure.
set -uo pipefail
settings_exe=$1 probe_exe=$2 work=$3 version=$4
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
expected_uninstall="$root_win\\TSLY-Jianying-Bridge-Settings.exe
--uninstall
$root_win
$root_win\\tessaly-mark.ico,0"
[ "${got,,}" = "${expected_uninstall,,}" ] && pass "the uninstall shortcut runs the native uninstall" ||
  { fail "the uninstall shortcut runs the native uninstall"; echo "$got"; }
got=$(link "$menu\\TSLY 剪映桥接状态.lnk")
expected_status="$root_win\\TSLY-Jianying-Bridge-Settings.exe
--status-page
$root_win
$root_win\\tessaly-mark.ico,0"
[ "${got,,}" = "${expected_status,,}" ] && pass "the status shortcut opens the status page" ||
  { fail "the status shortcut opens the status page"; echo "$got"; }
for script in run-bridge.ps1 stop-bridge.ps1 uninstall-bridge.ps1; do
  check "$script begins with the UTF-8 byte-order mark" \
    test "$(head -c 3 "$root/$script" | od -An -tx1 | tr -d ' ')" = efbbbf
done

# The entry among the installed programs (Apps & features).
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TSLY Jianying Bridge'
"$wine_run" reg query "$uninstall_key" >"$work/entry.out" 2>/dev/null
entry=$(tr -d '\r' <"$work/entry.out")
echo "$entry"
entry_value() { awk -v name="$1" '$1 == name { sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, ""); print; exit }' <<<"$entry"; }
check "Apps & features: DisplayName" test "$(entry_value DisplayName)" = "TSLY Jianying Bridge"
check "Apps & features: DisplayVersion" test "$(entry_value DisplayVersion)" = "$version"
check "Apps & features: Publisher" test "$(entry_value Publisher)" = "TSLY"
check "Apps & features: DisplayIcon" test "$(entry_value DisplayIcon)" = "$root_win\tessaly-mark.ico"
check "Apps & features: InstallLocation" test "$(entry_value InstallLocation)" = "$root_win"
check "Apps & features: UninstallString" \
  test "$(entry_value UninstallString)" = "\"$root_win\TSLY-Jianying-Bridge-Settings.exe\" --uninstall"
check "Apps & features: QuietUninstallString" \
  test "$(entry_value QuietUninstallString)" = "\"$root_win\TSLY-Jianying-Bridge-Settings.exe\" --uninstall --quiet"
check "Apps & features: NoModify" test "$(entry_value NoModify)" = 0x1
check "Apps & features: NoRepair" test "$(entry_value NoRepair)" = 0x1
size=$(entry_value EstimatedSize)
check "Apps & features: EstimatedSize in KiB" test "$((size))" -gt 100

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

echo "== the settings check box follows the Run value"
"$wine_run" reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'TSLY Jianying Bridge' /f \
  >/dev/null 2>&1
"$wine_run" "$probe_exe" settings "$root_win\\TSLY-Jianying-Bridge-Settings.exe" \
  "$new_workspace_win" >"$work/settings2.out" 2>"$work/settings2.err"
run_value() {
  "$wine_run" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'TSLY Jianying Bridge' \
    >/dev/null 2>&1
}
no_run_value() { ! run_value; }
check "a save without touching the box leaves autostart off" no_run_value
"$wine_run" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'TSLY Jianying Bridge' \
  /t REG_SZ /d x /f >/dev/null 2>&1
"$wine_run" "$probe_exe" settings "$root_win\\TSLY-Jianying-Bridge-Settings.exe" \
  "$new_workspace_win" >"$work/settings3.out" 2>"$work/settings3.err"
check "a save without touching the box keeps autostart on" run_value

echo "== uninstall --quiet"
"$wine_run" "$root/TSLY-Jianying-Bridge-Settings.exe" --uninstall --quiet \
  >"$work/uninstall.out" 2>"$work/uninstall.err"
status=$?
check "the quiet uninstall exits 0" test $status -eq 0
cat "$work/uninstall.err"
gone() { ! health_ok; }
check "the service is stopped" wait_until 30 gone
for file in tsly-jianying-bridge.exe TSLY-Jianying-Bridge-Settings.exe config.json \
  JIANYING_BRIDGE_INSTALL.pdf tessaly-mark.ico run-bridge.ps1 stop-bridge.ps1 uninstall-bridge.ps1; do
  check "uninstall removed $file" test ! -e "$root/$file"
done
check "the install folder itself stays" test -d "$root"
check "the workspace stays" test -d "$WINEPREFIX/drive_c/e2e/新工作区/handoffs"
check "no desktop shortcut" test ! -e "$user_dir/Desktop/TSLY Jianying Bridge Settings.lnk"
check "no Start-menu folder" test ! -e "$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/TSLY Jianying Bridge"
check "no Run value" no_run_value
no_entry() { ! "$wine_run" reg query "$uninstall_key" >/dev/null 2>&1; }
check "no Apps & features entry" no_entry
# The running uninstaller moved its own file into the temporary folder; the next run of the
# program clears it, as it clears stale payload folders.
"$wine_run" "$settings_exe" --uninstall --quiet >/dev/null 2>&1
temp_dir=$user_dir/AppData/Local/Temp
no_temp_copies() { ! ls "$temp_dir" 2>/dev/null | grep -q '^tsly-installer-'; }
check "no copies left in %TEMP%" no_temp_copies

echo "== unattended install, with and without a D: drive"
for drive in with without; do
  rm -f "$WINEPREFIX/dosdevices/d:"
  if [ $drive = with ]; then
    mkdir -p "$work/drive-d" && ln -s "$work/drive-d" "$WINEPREFIX/dosdevices/d:"
    expected_ws='D:\TSLY\JianyingBridge\workspace'
  else
    expected_ws='C:\users\'"$(id -un)"'\TSLY\JianyingBridge\workspace'
  fi
  rm -f "$root/config.json"
  printf '{"listen_port": %s}\n' "$port" >"$root/config.json"
  python3 - "$root/config.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1])); c.pop("workspace_dir", None); json.dump(c, open(sys.argv[1], "w"))
PY
  "$wine_run" "$settings_exe" --install --quiet --no-autostart >"$work/quiet.out" 2>"$work/quiet.err"
  status=$?
  check "unattended install $drive D: exits 0" test $status -eq 0
  cat "$work/quiet.err"
  check "unattended install $drive D: uses $expected_ws" test "$(config_value workspace_dir)" = "$expected_ws"
  check "unattended install $drive D: starts the service" wait_until 60 health_ok
  check "unattended install $drive D: leaves autostart off" no_run_value
  "$wine_run" "$root/TSLY-Jianying-Bridge-Settings.exe" --uninstall --quiet >/dev/null 2>&1
  wait_until 30 gone
done
rm -f "$WINEPREFIX/dosdevices/d:"

[ $failures -eq 0 ] && echo "all passed" || echo "$failures failed"
[ $failures -eq 0 ]
