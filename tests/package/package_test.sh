#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR BUILT_LOMAXIT_IMPORT VERSION
# Builds the .deb from BUILD_DIR (CPack, into a temporary folder), unpacks it with dpkg-deb -x
# and checks what it holds against the build tree's own program.
set -uo pipefail
build=$1 source=$2 built=$3 version=$4

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One package, built once.
if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
deb=$(ls "$tmp"/out/lomaxit_"$version"_*.deb 2>/dev/null)
[ -f "$deb" ] || { ls -l "$tmp/out" >&2; echo "FAIL: no lomaxit_${version}_*.deb" >&2; exit 1; }
pass "built $(basename "$deb")"

root=$tmp/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x" >&2; exit 1; }
dpkg-deb -e "$deb" "$tmp/control" || { echo "FAIL: dpkg-deb -e" >&2; exit 1; }

# The control data: version, dependencies from the linked libraries plus Qt's translations,
# the defaults file as a configuration file.
[ "$(dpkg-deb -f "$deb" Package)" = lomaxit ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in qt6-translations-l10n libqt6widgets6 libqt6core6 libfbclient2 libsodium23 libc6; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
grep -qx /etc/lomaxit/defaults.ini "$tmp/control/conffiles" 2>/dev/null ||
  fail "conffiles does not name /etc/lomaxit/defaults.ini"
# The changelog's latest entry is this version.
head -1 <(zcat "$root/usr/share/doc/lomaxit/changelog.gz") | grep -q "^lomaxit ($version) " ||
  fail "changelog.gz has no entry for $version at its top"

for f in usr/bin/lomaxit usr/bin/lomaxit-import etc/lomaxit/defaults.ini \
  usr/share/applications/lomaxit.desktop usr/share/icons/hicolor/scalable/apps/lomaxit.svg \
  usr/share/icons/hicolor/48x48/apps/lomaxit.png usr/share/man/man1/lomaxit.1.gz \
  usr/share/man/man1/lomaxit-import.1.gz usr/share/bash-completion/completions/lomaxit-import \
  usr/share/doc/lomaxit/copyright usr/share/doc/lomaxit/examples/staff.profile \
  usr/share/doc/lomaxit/examples/lomaxit-nightly.service \
  usr/share/doc/lomaxit/examples/lomaxit-nightly.timer \
  usr/share/doc/lomaxit/examples/defaults.ini; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
for program in lomaxit lomaxit-import; do
  file "$root/usr/bin/$program" | grep -q ", stripped" || fail "$program is not stripped"
  ldd "$root/usr/bin/$program" | grep -q "not found" && fail "$program: a library is not found"
done

# The unpacked programs run, and say what the build tree's program says. No saved settings
# and no system-wide defaults take part.
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/config XDG_DATA_HOME=$tmp/home/data
export LOMAXIT_DEFAULTS_FILE=$tmp/no-defaults.ini
unset LOMAXIT_PASSWORD
packaged=$root/usr/bin/lomaxit-import
[ "$("$packaged" --version)" = "lomaxit-import $version" ] ||
  fail "--version says '$("$packaged" --version)'"

check() {  # program, output prefix
  "$1" --check -p "$source/demo/people.profile" --skip-first-line "$source/demo/people.txt" \
    >"$2.out" 2>"$2.err"
  echo $? >"$2.rc"
  sed -i 's/elapsed: [0-9.]* s/elapsed: - s/' "$2.err"
}
check "$built" "$tmp/built"
check "$packaged" "$tmp/packaged"
[ "$(cat "$tmp/packaged.rc")" = 1 ] || fail "--check of the demo ended with $(cat "$tmp/packaged.rc"), not 1"
grep -Eq ' [1-9][0-9]* rejected' "$tmp/packaged.err" || fail "--check of the demo rejected nothing"
if cmp -s "$tmp/built.out" "$tmp/packaged.out" && cmp -s "$tmp/built.err" "$tmp/packaged.err"; then
  pass "--check of the demo: $(tail -1 "$tmp/packaged.err")"
else
  fail "--check of the demo differs from the build tree's program"
  diff "$tmp/built.err" "$tmp/packaged.err" >&2
  diff "$tmp/built.out" "$tmp/packaged.out" | head -20 >&2
fi

# The desktop entry.
if out=$(desktop-file-validate "$root/usr/share/applications/lomaxit.desktop" 2>&1) &&
  [ -z "$out" ]; then
  pass "desktop-file-validate"
else
  fail "desktop-file-validate: $out"
fi

# The manual pages render without a warning, and name every option of --help.
options=$("$packaged" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)
[ -n "$options" ] || fail "--help names no option"
for page in lomaxit lomaxit-import; do
  gz=$root/usr/share/man/man1/$page.1.gz
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$gz" >"$tmp/$page.txt" 2>"$tmp/$page.warn"; then
    fail "man $page failed"
  fi
  [ -s "$tmp/$page.warn" ] && fail "man $page warns: $(cat "$tmp/$page.warn")"
  [ -s "$tmp/$page.txt" ] || fail "man $page renders nothing"
done
for option in $options; do
  grep -q -- "$option" "$tmp/lomaxit-import.txt" || fail "man lomaxit-import lacks $option"
done
pass "manual pages"

# Bash completion: every option of --help is offered, and values where they are known.
completion=$root/usr/share/bash-completion/completions/lomaxit-import
complete_words() {  # the words on the line; prints what Tab offers for the last one
  bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion || exit 1
    source "$1" || exit 1
    shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _comp_lomaxit_import lomaxit-import "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$completion" "$@"
}
offered=$(complete_words lomaxit-import --)
for option in $options; do
  grep -qx -- "$option" <<<"$offered" || fail "completion does not offer $option"
done
[ "$(complete_words lomaxit-import --input-encoding '' | sort | xargs)" = "auto cp1251 utf-8" ] ||
  fail "completion of --input-encoding: $(complete_words lomaxit-import --input-encoding '')"
touch "$tmp/staff.profile" "$tmp/staff.txt"
[ "$(cd "$tmp" && complete_words lomaxit-import -p st)" = "staff.profile" ] ||
  fail "completion of -p: $(cd "$tmp" && complete_words lomaxit-import -p st)"
pass "bash completion"

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all package checks passed"
