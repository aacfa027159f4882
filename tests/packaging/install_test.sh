#!/usr/bin/env bash
# Installation and the Debian package, checked from a built tree:
#   1. DESTDIR install under /usr: exactly the programs, the desktop entry and
#      the icon, nothing else (no tests); the desktop entry is valid and names
#      the installed window and an installed icon.
#   2. Install under a private prefix: the desktop entry names that prefix;
#      the installed transcriber finds and starts the installed engine beside
#      itself (a lone copy of it does not find one), and a user who cannot
#      write the program's folder gets the settings from ~/.config.
#   3. cpack -G DEB: the package holds the same files under /usr and depends
#      on the runtime libraries and the speech model.
# usage: install_test.sh BUILD_DIR [CMAKE] [CPACK] [PROGRAM...]
# A missing tool fails the test when CI is set and skips that part otherwise.
set -euo pipefail

build=$(cd "$1" && pwd)
cmake=${2:-cmake}
cpack=${3:-cpack}
shift $(($# < 3 ? $# : 3))
programs=("$@")
[[ ${#programs[@]} -gt 0 ]] || programs=(wpkOpenAI_RealTime wpk_offline_engine wpk_transcriber)

window=wpkOpenAI_RealTime
desktop=share/applications/$window.desktop
icon=share/icons/hicolor/scalable/apps/$window.svg

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
missing() {  # tool, package
  if [[ -n "${CI:-}" ]]; then fail "$1 is missing (Debian package $2)"; else echo "SKIP: $1 is missing (Debian package $2)"; fi
}
has() { command -v "$1" >/dev/null 2>&1; }
has_program() { local p; for p in "${programs[@]}"; do [[ $p == "$1" ]] && return 0; done; return 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wpk-install-XXXXXX")
cleanup() { chmod -R u+w "$work" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
chmod 755 "$work"

for p in "${programs[@]}"; do
  [[ -n $(find "$build" -name "$p" -type f -perm -u+x -print -quit) ]] ||
    { echo "FAIL: $p is not built in $build (build everything before this test)" >&2; exit 1; }
done

# The files below TREE, relative, sorted.
files_of() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }
# What an install puts below its prefix, each line prefixed with $1.
expected_files() {
  { for p in "${programs[@]}"; do echo "bin/$p"; done
    if has_program "$window"; then echo "$desktop"; echo "$icon"; fi; } | sed "s|^|$1|" | LC_ALL=C sort
}
desktop_value() { sed -n "s/^$2=//p" "$1" | head -n 1; }

check_tree() {  # TREE PREFIX: TREE holds what the programs will see as PREFIX
  local tree=$1 prefix=$2
  if [[ "$(files_of "$tree")" == "$(expected_files "")" ]]; then
    pass "installed files under $prefix"
  else
    fail "installed files under $prefix differ:"
    diff <(expected_files "") <(files_of "$tree") >&2 || true
  fi
  for p in "${programs[@]}"; do
    [[ -x "$tree/bin/$p" ]] || fail "$prefix/bin/$p is not executable"
  done
  has_program "$window" || return 0
  local entry="$tree/$desktop"
  [[ -f $entry ]] || { fail "no desktop entry"; return; }
  local exec_value icon_value
  exec_value=$(desktop_value "$entry" Exec)
  icon_value=$(desktop_value "$entry" Icon)
  [[ $exec_value == "$prefix/bin/$window" ]] || fail "Exec=$exec_value, expected $prefix/bin/$window"
  [[ $(desktop_value "$entry" TryExec) == "$exec_value" ]] || fail "TryExec differs from Exec"
  [[ -f "$tree/share/icons/hicolor/scalable/apps/$icon_value.svg" ]] ||
    fail "Icon=$icon_value has no installed icon"
  grep -qx 'Categories=AudioVideo;Audio;' "$entry" || fail "Categories are not AudioVideo;Audio;"
  grep -qx 'Type=Application' "$entry" || fail "Type is not Application"
  grep -q '^Name=.' "$entry" || fail "no Name"
  if has desktop-file-validate; then
    if out=$(desktop-file-validate "$entry" 2>&1) && [[ -z $out ]]; then
      pass "desktop-file-validate"
    else
      fail "desktop-file-validate: $out"
    fi
  else
    missing desktop-file-validate desktop-file-utils
  fi
  if has python3; then
    python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]).documentElement; sys.exit(d.tagName != "svg")' \
      "$tree/$icon" || fail "the icon is not an SVG document"
  fi
}

# ---- 1. DESTDIR install under /usr
if DESTDIR="$work/root" "$cmake" --install "$build" --prefix /usr >"$work/install1.log" 2>&1; then
  check_tree "$work/root/usr" /usr
else
  fail "cmake --install with DESTDIR failed:"; cat "$work/install1.log" >&2
fi

# ---- 2. install under a private prefix, and the installed programs at work
prefix="$work/opt"
if "$cmake" --install "$build" --prefix "$prefix" >"$work/install2.log" 2>&1; then
  check_tree "$prefix" "$prefix"
else
  fail "cmake --install --prefix failed:"; cat "$work/install2.log" >&2
fi

if has_program wpk_transcriber && has_program wpk_offline_engine && [[ -x $prefix/bin/wpk_transcriber ]]; then
  # Half a second of silence: 24 kHz, mono, 16 bits.
  wav="$work/silence.wav"
  {
    printf 'RIFF'; printf '\x04\x2f\x00\x00'; printf 'WAVEfmt '
    printf '\x10\x00\x00\x00\x01\x00\x01\x00\xc0\x5d\x00\x00\x80\xbb\x00\x00\x02\x00\x10\x00'
    printf 'data'; printf '\xe0\x2e\x00\x00'; head -c 12000 /dev/zero
  } >"$wav"
  chmod 644 "$wav"
  mkdir -p "$work/home/.config" "$work/lone/bin"
  cp "$prefix/bin/wpk_transcriber" "$work/lone/bin/"
  # Whoever runs the programs must not be able to write their folder: as
  # root that is another user, otherwise the folder is made read-only.
  run_as=()
  if [[ $(id -u) -eq 0 ]]; then
    if has setpriv; then
      chown -R 65534:65534 "$work/home"
      run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    else
      missing setpriv util-linux
    fi
  else
    chmod a-w "$prefix/bin"
  fi
  transcribe() {  # BIN_DIR [OPTIONS...]; output in $work/run.log
    local dir=$1; shift
    (cd "$work" && env -u WPK_OFFLINE_ENGINE -u WPK_SETTINGS_FILE -u XDG_CONFIG_HOME HOME="$work/home" \
       timeout 120 "${run_as[@]}" "$dir/wpk_transcriber" --provider local --input "$wav" --pace fast "$@") \
      >"$work/run.log" 2>&1
  }
  if [[ $(id -u) -ne 0 || ${#run_as[@]} -gt 0 ]]; then
    if transcribe "$prefix/bin" && grep -qx '#connected' "$work/run.log"; then
      pass "the installed transcriber starts the installed engine"
    else
      fail "the installed transcriber did not run with the installed engine:"; cat "$work/run.log" >&2
    fi
    if transcribe "$work/lone/bin"; then
      fail "a transcriber without an engine beside it still ran"
    elif grep -q 'not found' "$work/run.log"; then
      pass "a transcriber without an engine beside it finds none"
    else
      fail "a transcriber without an engine failed otherwise:"; cat "$work/run.log" >&2
    fi
    # The settings come from ~/.config: there they name a local engine that
    # does not exist (port 1 of 127.0.0.1), so the run fails to connect.
    printf '[OpenAI_RealTime]\nLOCAL_ADDRESS=127.0.0.1:1\n' >"$work/home/.config/$window.ini"
    [[ $(id -u) -eq 0 ]] && chown 65534:65534 "$work/home/.config/$window.ini"
    if transcribe "$prefix/bin"; then
      fail "the settings in ~/.config were not used:"; cat "$work/run.log" >&2
    elif grep -q '^#error: .*Connection refused' "$work/run.log"; then
      pass "an installed program reads its settings from ~/.config"
    else
      fail "the run with settings in ~/.config failed otherwise:"; cat "$work/run.log" >&2
    fi
    [[ ! -e "$prefix/bin/$window.ini" ]] || fail "a settings file appeared in the program folder"
  fi
  chmod u+w "$prefix/bin"
fi

# ---- 3. the Debian package
if ! has dpkg-deb; then
  missing dpkg-deb dpkg
else
  if (cd "$build" && "$cpack" -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1; then
    deb=$(find "$work/deb" -maxdepth 1 -name '*.deb' -print -quit)
    if [[ -z $deb ]]; then
      fail "cpack made no .deb:"; cat "$work/cpack.log" >&2
    else
      pass "cpack made $(basename "$deb")"
      listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | LC_ALL=C sort)
      if [[ $listed == "$(expected_files usr/)" ]]; then
        pass "package contents"
      else
        fail "package contents differ:"; diff <(expected_files usr/) <(echo "$listed") >&2 || true
      fi
      depends=$(dpkg-deb -f "$deb" Depends)
      echo "Depends: $depends"
      wanted=(pocketsphinx-en-us libssl3)
      has_program "$window" && wanted+=(libqt6widgets6 libportaudio2)
      has_program wpk_offline_engine && wanted+=(libpocketsphinx3 libspeexdsp1)
      for w in "${wanted[@]}"; do
        [[ ",$depends," =~ [,\ ]$w[,\ ] ]] || fail "Depends lacks $w"
      done
      [[ $(dpkg-deb -f "$deb" Package) == wpk-realtime-transcription ]] || fail "package name"
      [[ -n $(dpkg-deb -f "$deb" Maintainer) && -n $(dpkg-deb -f "$deb" Description) ]] ||
        fail "Maintainer or Description missing"
      if has_program "$window"; then
        dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/$desktop" | grep -qx "Exec=/usr/bin/$window" ||
          fail "the packaged desktop entry does not run /usr/bin/$window"
      fi
    fi
  else
    fail "cpack -G DEB failed:"; cat "$work/cpack.log" >&2
  fi
fi

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all packaging checks passed"
