#!/bin/sh
# Makes the Debian package of the build with CPack, as the README does, and
# checks it: lintian reports no error; the man pages are in it gzip-compressed
# (-9n: no name, no time stamp), the copyright file and the changelog are
# where Debian's policy puts them; the copyright file gives the MIT licence
# (Expat, as Debian names it) and the Maintainer field names the project;
# each man page's .TH line carries the project's version and a date.
# Usage: package_test.sh BUILD-DIR VERSION SOURCE-DIR
set -eu
build=$1
version=$2
source=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in cpack lintian dpkg-deb dpkg-shlibdeps gzip; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (apt-get install cmake lintian dpkg-dev gzip)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
deb=$work/out/dovrelfile_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package $deb: $(ls "$work/out")"

# Only errors fail (lintian exits with 1 on one); its warnings and notes are
# shown.
code=0
lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || code=$?
cat "$work/lintian.log"
[ "$code" != 1 ] && ! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors on $deb"
[ "$code" = 0 ] || fail "lintian could not check $deb (exit $code)"

dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/dovrelfile
[ -s "$doc/copyright" ] || fail "no usr/share/doc/dovrelfile/copyright"
grep -q '^License: Expat$' "$doc/copyright" && grep -q '^ Permission is hereby granted, free of charge' "$doc/copyright" ||
  fail "usr/share/doc/dovrelfile/copyright does not give the MIT (Expat) licence"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[ "$maintainer" = "The dovrelfile project <dev@dovrel.invalid>" ] || fail "the package's Maintainer is '$maintainer'"
gzip -t "$doc/changelog.gz" || fail "usr/share/doc/dovrelfile/changelog.gz is not gzip"
for page in dovrelfile dovrelserve; do
  gz=$work/root/usr/share/man/man1/$page.1.gz
  [ -f "$gz" ] || fail "no usr/share/man/man1/$page.1.gz"
  [ ! -e "$work/root/usr/share/man/man1/$page.1" ] || fail "an uncompressed $page.1 as well"
  # The same bytes as gzip -9n makes of the source page.
  gzip -9n -c "$source/docs/$page.1" | cmp -s - "$gz" || fail "$page.1.gz is not gzip -9n of docs/$page.1"
  th=$(gzip -dc "$gz" | head -n 1)
  upper=$(echo "$page" | tr a-z A-Z)
  echo "$th" | grep -Eq "^\.TH $upper 1 [0-9]{4}-[0-9]{2}-[0-9]{2} \"dovrelfile $version\" " ||
    fail "$page.1: the .TH line does not carry a date and version $version: $th"
done
echo "package $deb: lintian reports no errors"
