#!/usr/bin/env bash
# The release: ./dev release [--verify [DIR]] [--check-reproducible]
#
#   (none)                 builds the release of this tree (Release, in build-release/) and
#                          writes dist/: the Windows settings program (carrying the service), the
#                          Linux programs as a .tar.gz, and SHA256SUMS. With a signing key (see
#                          tools/sign-exe) both .exe files are signed and checked.
#   --check-reproducible   builds the commit HEAD twice, in two folders and without the compiler
#                          cache, compares the two results byte for byte and keeps the first as
#                          dist/.
#   --verify [DIR]         checks DIR (dist/ by default): every file against SHA256SUMS and the
#                          signatures of the settings program and of the service it carries
#                          (trusting SIGN_CA_FILE when set, else the system's roots).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIST=$ROOT/dist
SETTINGS_LIMIT=$((8 * 1024 * 1024))

say() { echo "release: $*" >&2; }
fail() { say "$*"; exit 1; }

signing_key() { [ -n "${SIGN_PKCS12:-}" ] || [ -n "${SIGN_PKCS11_MODULE:-}" ]; }

# build_release SRC OUT CACHE: builds the release of the tree SRC in OUT/linux and OUT/windows
# and packs it into OUT/dist. CACHE is "cache" to let ccache serve objects.
build_release() {
  local src=$1 out=$2 launcher=() sign=()
  [ "$3" = cache ] && command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  signing_key && sign=(-DBRIDGE_SIGN_COMMAND="$src/tools/sign-exe")
  # Every time written into a file is the commit's.
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) ||
    fail "$src is not a git checkout: a release takes its version and time from the commit"
  export SOURCE_DATE_EPOCH QT_RCC_SOURCE_DATE_OVERRIDE=$SOURCE_DATE_EPOCH
  rm -rf "$out"
  mkdir -p "$out"
  say "building the Linux programs in $out/linux"
  cmake -S "$src" -B "$out/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON \
    "${launcher[@]}" >"$out/linux-configure.log"
  cmake --build "$out/linux" --target tsly-jianying-bridge TSLY-Jianying-Bridge-Settings
  say "building the Windows programs in $out/windows"
  cmake -S "$src" -B "$out/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" "${launcher[@]}" "${sign[@]}" \
    >"$out/windows-configure.log"
  cmake --build "$out/windows" --target TSLY-Jianying-Bridge-Settings
  pack "$src" "$out"
}

# pack SRC OUT: OUT/dist from the two builds.
pack() {
  local src=$1 out=$2 version
  version=$(cat "$out/linux/build_version.txt")
  [ "$version" = "$(cat "$out/windows/build_version.txt")" ] ||
    fail "the Linux and the Windows build name different versions"
  local dist=$out/dist stage=$out/stage/tsly-jianying-bridge-$version
  mkdir -p "$dist" "$stage"
  local settings=$dist/TSLY-Jianying-Bridge-Settings-$version.exe
  cp "$out/windows/installer/TSLY-Jianying-Bridge-Settings.exe" "$settings"
  local size
  size=$(stat -c %s "$settings")
  [ "$size" -lt "$SETTINGS_LIMIT" ] ||
    fail "the settings program is $size bytes, over the limit of $SETTINGS_LIMIT"

  strip -o "$stage/tsly-jianying-bridge" "$out/linux/agent/tsly-jianying-bridge"
  strip -o "$stage/TSLY-Jianying-Bridge-Settings" \
    "$out/linux/installer/TSLY-Jianying-Bridge-Settings"
  cp "$src/assets/JIANYING_BRIDGE_INSTALL.pdf" "$stage/"
  sed "s/@VERSION@/$version/" "$src/assets/INSTALL-linux.txt" >"$stage/INSTALL.txt"
  chmod 755 "$stage/tsly-jianying-bridge" "$stage/TSLY-Jianying-Bridge-Settings"
  chmod 644 "$stage/JIANYING_BRIDGE_INSTALL.pdf" "$stage/INSTALL.txt"
  # Members sorted, owned by root, dated at the commit; gzip without a name or time of its own.
  tar -C "$out/stage" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" --format=gnu -cf - "tsly-jianying-bridge-$version" |
    gzip -9n >"$dist/tsly-jianying-bridge-$version-linux-x86_64.tar.gz"
  (cd "$dist" && sha256sum -- *.exe *.tar.gz >SHA256SUMS)
}

# verify DIR: the sums, then both signatures; reports every failure before it exits 1.
verify() {
  local dir=$1 failed=0 ca=() tmp
  [ -f "$dir/SHA256SUMS" ] || fail "$dir has no SHA256SUMS"
  if (cd "$dir" && sha256sum --quiet -c SHA256SUMS); then
    say "SHA256SUMS: every file matches"
  else
    say "SHA256SUMS: a file does not match (above)"
    failed=1
  fi
  [ -z "${SIGN_CA_FILE:-}" ] || ca=(-CAfile "$SIGN_CA_FILE")
  tmp=$(mktemp -d)
  local settings
  for settings in "$dir"/TSLY-Jianying-Bridge-Settings-*.exe; do
    [ -f "$settings" ] || fail "$dir has no settings program"
    python3 "$ROOT/tools/pe_payload.py" "$settings" "$tmp/tsly-jianying-bridge.exe" || failed=1
    local exe
    for exe in "$settings" "$tmp/tsly-jianying-bridge.exe"; do
      [ -f "$exe" ] || continue
      if out=$(osslsigncode verify "${ca[@]}" -in "$exe" 2>&1); then
        say "signature of $(basename "$exe"): good ($(echo "$out" | sed -n 's/^[[:space:]]*Subject: //p' | head -1))"
      elif echo "$out" | grep -q "No signature found"; then
        say "signature of $(basename "$exe"): none: the release is unsigned"
        failed=1
      else
        say "signature of $(basename "$exe"): BAD"
        echo "$out" | grep -iE "fail|error|mismatch" | head -5 >&2
        failed=1
      fi
    done
  done
  rm -rf "$tmp"
  return $failed
}

check_reproducible() {
  local base=$ROOT/build-release/reproducible
  # Two checkouts of HEAD at different depths; removed again however the check ends.
  local first=$base/first/tsly-jianying-bridge second=$base/second/elsewhere/src
  [ -z "$(git -C "$ROOT" status --porcelain --untracked-files=no)" ] ||
    say "the tree has uncommitted changes: only the commit HEAD is built"
  trap "git -C '$ROOT' worktree remove --force '$first' 2>/dev/null || true
    git -C '$ROOT' worktree remove --force '$second' 2>/dev/null || true" EXIT
  rm -rf "$base"
  git -C "$ROOT" worktree prune
  git -C "$ROOT" worktree add --detach -q "$first" HEAD
  git -C "$ROOT" worktree add --detach -q "$second" HEAD
  CCACHE_DISABLE=1 build_release "$first" "$base/first/build" no-cache
  CCACHE_DISABLE=1 build_release "$second" "$base/second/build" no-cache
  local differ=0 f
  for f in "$base/first/build/dist"/*; do
    if cmp -s "$f" "$base/second/build/dist/$(basename "$f")"; then
      say "same bytes in both builds: $(basename "$f")"
    else
      say "DIFFERENT between the two builds: $(basename "$f")"
      differ=1
    fi
  done
  [ $differ -eq 0 ] || fail "the release is not reproducible (both builds are in $base)"
  publish "$base/first/build/dist"
}

# publish FROM: FROM becomes dist/, and says what it holds.
publish() {
  rm -rf "$DIST"
  cp -r "$1" "$DIST"
  say "dist/:"
  (cd "$DIST" && ls -l --time-style=+ -- * | awk '{printf "  %12d  %s\n", $5, $NF}') >&2
  if signing_key; then
    verify "$DIST"
  else
    say "no signing key (SIGN_PKCS12 or SIGN_PKCS11_MODULE): both .exe files are UNSIGNED"
  fi
}

case "${1:-}" in
  --verify) verify "${2:-$DIST}" ;;
  --check-reproducible) check_reproducible ;;
  "")
    build_release "$ROOT" "$ROOT/build-release" cache
    publish "$ROOT/build-release/dist"
    ;;
  *) fail "unknown option '$1' (--verify [DIR] or --check-reproducible)" ;;
esac
