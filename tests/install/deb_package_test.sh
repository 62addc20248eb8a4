#!/usr/bin/env bash
# The Debian package built by the `deb` target (`make deb`): its fields and files, then installed with apt-get,
# run as /usr/bin/ostrel-ocr on the sample images, purged, and nothing of it left behind.
# It changes the system, so it runs only as root and only while no ostrel-ocr package is installed; the package
# is purged on every way out of the test.
#   deb_package_test.sh BUILD_DIR SOURCE_DIR VERSION
source "$(dirname "$0")/lib.sh"
build_dir=$1 source_dir=$2 version=$3

[ "$(id -u)" -eq 0 ] || skip "installs a package: runs only as root"
for tool in apt-get dpkg-deb dpkg-shlibdeps file scdoc; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
package_status() { dpkg-query -W -f '${Status}' ostrel-ocr 2> /dev/null || true; }
if [[ $(package_status) == *" installed" ]]; then
  skip "an ostrel-ocr package is installed already; not touching it"
fi

work=$(mktemp -d)
purge() {
  if [[ $(package_status) == *installed* ]]; then
    apt-get purge -y -o DPkg::Lock::Timeout=120 ostrel-ocr > "$work/purge.log" 2>&1 || cat "$work/purge.log"
  fi
}
trap 'purge; rm -rf "$work"' EXIT

cmake --build "$build_dir" --target deb > "$work/build.log" 2>&1 || { tail -n 50 "$work/build.log"; fail "the deb target failed"; }
arch=$(dpkg --print-architecture)
deb="$build_dir/ostrel-ocr_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb"

# The control fields: the library dependencies come from dpkg-shlibdeps.
[ "$(dpkg-deb -f "$deb" Package Version Architecture)" = "Package: ostrel-ocr
Version: $version
Architecture: $arch" ] || fail "unexpected control fields: $(dpkg-deb -f "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 liblept libheif1 libdnnl; do
  grep -q "$library" <<< "$depends" || fail "Depends lacks $library: $depends"
done

# The files, all under /usr.
dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sort > "$work/files"
sed 's/^[0-9a-f]*  */.\/usr\/share\/ostrel-ocr\//' "$source_dir/models/SHA256SUMS" > "$work/expected"
printf '%s\n' ./usr/bin/ostrel-ocr ./usr/share/man/man1/ostrel-ocr.1.gz ./usr/share/doc/ostrel-ocr/copyright \
  >> "$work/expected"
sort -o "$work/expected" "$work/expected"
diff "$work/expected" "$work/files" > "$work/files.diff" || fail "the package's files differ from those expected:
$(cat "$work/files.diff")"

apt-get install -y -o DPkg::Lock::Timeout=120 --no-install-recommends "$(realpath "$deb")" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install failed"; }
[ "$(dpkg-query -W -f '${Version}' ostrel-ocr)" = "$version" ] || fail "not installed as version $version"
(cd /usr/share/ostrel-ocr && sha256sum --quiet --strict -c "$source_dir/models/SHA256SUMS") ||
  fail "the installed models do not match models/SHA256SUMS"
LC_ALL=C.UTF-8 man -l /usr/share/man/man1/ostrel-ocr.1.gz > "$work/page.txt" 2> /dev/null
grep -qF /usr/share/ostrel-ocr/ "$work/page.txt" || fail "the manual page does not name /usr/share/ostrel-ocr"
if command -v man > /dev/null; then
  [ "$(man -w ostrel-ocr)" = /usr/share/man/man1/ostrel-ocr.1.gz ] || fail "man does not find the page"
fi
grep -q 'License: Apache-2.0' /usr/share/doc/ostrel-ocr/copyright || fail "the copyright file lacks the models' licence"

mkdir -p "$work/run/samples"
cp "$source_dir"/examples/*.{jpg,png,webp} "$work/run/samples/"
cd "$work/run"
paths=()
for name in "${!sample_words[@]}"; do paths+=("samples/$name"); done
printf '%s\n' "${paths[@]}" > "$work/paths"
run_program "$work/lines.jsonl" /usr/bin/ostrel-ocr "${paths[@]}" missing.png
printf 'missing.png\n' >> "$work/paths"
check_lines --paths "$work/paths" < "$work/lines.jsonl" > "$work/summary" || fail "not one valid line per path"
for name in "${!sample_words[@]}"; do expect_text "$work/summary" "samples/$name" "${sample_words[$name]}"; done
grep -qP '^missing\.png\tOCR_IMAGE_FAILED\t' "$work/summary" || fail "no OCR_IMAGE_FAILED line for missing.png"
cd /

apt-get purge -y -o DPkg::Lock::Timeout=120 ostrel-ocr > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
if dpkg -L ostrel-ocr > /dev/null 2>&1; then fail "dpkg -L still lists ostrel-ocr after the purge"; fi
for left in /usr/bin/ostrel-ocr /usr/share/ostrel-ocr /usr/share/man/man1/ostrel-ocr.1.gz /usr/share/doc/ostrel-ocr; do
  [ ! -e "$left" ] || fail "$left is left after the purge"
done
echo "$(basename "$deb") installs, reads the samples as /usr/bin/ostrel-ocr and purges cleanly"
