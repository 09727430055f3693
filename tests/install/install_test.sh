#!/bin/sh
# Installs the build into a temporary prefix and runs the installed programs:
# the versions, the man pages where man looks for them, and one command of
# the installed client against the installed emulator.
# Usage: install_test.sh CMAKE BUILD-DIR VERSION
set -eu
cmake=$1
build=$2
version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"
bin=$work/prefix/bin
for file in bin/dovrelfile bin/dovrelserve share/man/man1/dovrelfile.1.gz share/man/man1/dovrelserve.1.gz \
  share/doc/dovrelfile/copyright; do
  [ -f "$work/prefix/$file" ] || fail "not installed: $file"
done

out=$("$bin/dovrelfile" --version)
[ "$out" = "Dovrel file ver. 2.0 - serial file transfer client
dovrelfile version $version" ] || fail "dovrelfile --version printed: $out"
out=$("$bin/dovrelserve" --version)
[ "$out" = "dovrelserve version $version" ] || fail "dovrelserve --version printed: $out"

mkdir -p "$work/root/D" "$work/config"
printf 'hello\r\n' >"$work/root/D/A.TXT"
code=0
out=$(cd "$work" && XDG_CONFIG_HOME=$work/config "$bin/dovrelserve" "$work/root" -- "$bin/dovrelfile" /E 'D:\A.TXT') || code=$?
[ "$code" = 0 ] || fail "installed client against the installed emulator: exit $code: $out"
case $out in
  *'Check file D:\A.TXT'*) ;;
  *) fail "no check line: $out" ;;
esac

if command -v man >/dev/null 2>&1; then
  page=$(MANPATH=$work/prefix/share/man man -P cat dovrelfile 2>/dev/null) || fail "man cannot find the installed page"
  case $page in
    *DOVRELFILE*) ;;
    *) fail "man shows another page: $page" ;;
  esac
fi
echo "installed and ran from $work/prefix"
