#!/usr/bin/env bash
# Makes the layout fixtures of tests/ocr/platform/text_engine_test.cpp and tests/ocr/recognize_rows_test.cpp in
# tests/fixtures/text/ (DejaVu Sans, DejaVu Sans Mono and Noto Sans CJK SC and TC, Debian fonts-dejavu-core and
# fonts-noto-cjk): a table row whose cells stand about 1.6 times the text's height apart, light text on a dark
# background, a page whose last line the image's bottom edge cuts, two words of one row whose tops differ by more
# than the reading order's row tolerance, traditional text with characters missing from the recognition model's
# keys, a line of monospaced code and a line of words that end in "ll".
# Needs Debian's imagemagick (/usr/bin/convert, named explicitly). The fixtures are committed; the tests never run
# this script.
set -euo pipefail
convert=/usr/bin/convert
out="$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/text"
mkdir -p "$out"
cd "$out"
strip=(-strip -define png:exclude-chunks=date,time)

# 520x70: one table row, three cells at x 20, 178 and 312 (ink gaps of about 38 pixels, text 24 pixels high).
"$convert" -size 520x70 xc:white -fill black -font Noto-Sans-CJK-SC -pointsize 24 \
  -annotate +20+44 "流行度排名" -annotate +178+44 "文件大小" -annotate +312+44 "类型说明" \
  "${strip[@]}" -colorspace Gray table_row.png

# 640x142 and 640x139: two lines, the first whole; the image's bottom edge cuts the second line's capitals
# (tops at y 128, 20 pixels high) 14 pixels below their tops, where they can still be read, and 11 pixels below,
# where they cannot.
for cut in 142 139; do
  "$convert" -size 640x200 xc:white -fill black -font DejaVu-Sans -pointsize 28 \
    -annotate +20+50 "The first line stays whole" -annotate +20+150 "Half of this line is lost" \
    -crop "640x$cut+0+0" +repage "${strip[@]}" -colorspace Gray "cut_line_$cut.png"
done

# 520x40: a link in light blue on a dark background, 12-point type underlined (a one-pixel rule at y 25 under
# the whole line): the rule fills every column of the line, its word gaps included.
"$convert" -size 520x40 xc:'#1e1e1e' -fill '#8ab4f8' -font DejaVu-Sans -pointsize 12 \
  -annotate +12+22 "see the network architecture chapter and the LTSP Hardware page" \
  -draw "rectangle 12,25 470,25" "${strip[@]}" dark_link.png

# 800x1000: "LEFT" and "RIGHT" in 90-point type (capitals about 67 pixels high), RIGHT's baseline at y 500 and
# LEFT's 15 and 25 pixels lower: tops apart by more than 1 % of the image's height. LEFT's ink lies in x < 400,
# RIGHT's in x >= 400.
for drop in 15 25; do
  "$convert" -size 800x1000 xc:white -fill black -font DejaVu-Sans -pointsize 90 \
    -annotate +40+$((500 + drop)) "LEFT" -annotate +440+500 "RIGHT" "${strip[@]}" -colorspace Gray \
    "left_right_$drop.png"
done

# 560x120: two traditional lines in Noto Sans CJK TC, each centred in its half; 圓, 橢 and 斷 are missing from the
# recognition model's keys (it reads 圓 and 橢 in their simplified forms, and leaves 斷 out with 断 as runner-up).
"$convert" \( -size 560x60 xc:white -fill black -font Noto-Sans-CJK-TC -pointsize 28 -gravity center \
  -annotate +0+0 "以圓開始的連接線，橢圓形" \) \( -size 560x60 xc:white -fill black -font Noto-Sans-CJK-TC \
  -pointsize 28 -gravity center -annotate +0+0 "網路連線中斷" \) -append "${strip[@]}" -colorspace Gray \
  traditional_missing_keys.png

# 620x40: monospaced code, 16-point DejaVu Sans Mono: the narrow letters (r, t, i) leave blanks in their cells
# about as wide as half a space.
"$convert" -size 620x40 xc:white -fill black -font DejaVu-Sans-Mono -pointsize 16 \
  -annotate +10+26 "d-i netcfg/get_domain string from a true entry" "${strip[@]}" -colorspace Gray monospaced_code.png

# 620x40: 12-point DejaVu Sans, words ending in two narrow equal letters before a space.
"$convert" -size 620x40 xc:white -fill black -font DejaVu-Sans -pointsize 12 \
  -annotate +10+26 "Alt+F2 will take you there, it will still fail" "${strip[@]}" -colorspace Gray double_letters.png
