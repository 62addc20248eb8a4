#!/usr/bin/env bash
# Makes the fixtures of tests/ocr/platform/page_orientation_test.cpp in tests/fixtures/text/: a page of two lines
# (DejaVu Sans and Noto Sans CJK SC, Debian fonts-dejavu-core and fonts-noto-cjk) as written and turned
# clockwise by 90, 180 and 270 degrees, and a poem set in vertical columns read right to left.
# Needs Debian's imagemagick (/usr/bin/convert, named explicitly). The fixtures are committed; the tests never run
# this script.
set -euo pipefail
convert=/usr/bin/convert
out="$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/text"
mkdir -p "$out"
cd "$out"
# Plain grey PNGs: no timestamps or profiles, so the files stay small and reproducible.
strip=(-strip -define png:exclude-chunks=date,time -colorspace Gray)

# 560x170: "Rotation test line one" with its ink at about x 34-374, y 37-66; the Chinese line at about
# x 33-315, y 102-132.
"$convert" -size 560x170 xc:white -fill black \
  -font DejaVu-Sans -pointsize 32 -annotate +30+62 "Rotation test line one" \
  -font Noto-Sans-CJK-SC -pointsize 32 -annotate +30+128 "旋转测试第二行文字" \
  "${strip[@]}" rotation_0.png
for angle in 90 180 270; do
  "$convert" rotation_0.png -rotate "$angle" "${strip[@]}" "rotation_$angle.png"
done

# 340x290: four columns of five characters, 34-point Noto Sans CJK SC on a 46-pixel pitch, the first column on
# the right; column c (0 the first) starts at x = 270 - 70c, its characters 34 pixels wide, from y 34 to 252.
poem=("床前明月光" "疑是地上霜" "举头望明月" "低头思故乡")
glyphs=()
for c in 0 1 2 3; do
  column=${poem[$c]}
  for i in 0 1 2 3 4; do glyphs+=(-annotate "+$((270 - 70 * c))+$((64 + 46 * i))" "${column:$i:1}"); done
done
"$convert" -size 340x290 xc:white -fill black -font Noto-Sans-CJK-SC -pointsize 34 "${glyphs[@]}" \
  "${strip[@]}" vertical_poem.png

# 1500x110: two lines about 50 heights long (18-point DejaVu Sans and Noto Sans CJK SC), as written and turned a
# half: squeezed whole into the direction classifier's input of four heights, such lines were voted upside down.
"$convert" -size 1500x110 xc:white -fill black \
  -font DejaVu-Sans -pointsize 18 -annotate +12+30 \
  "The installer reads its answers from the preseed file before it asks any question of the user at the console" \
  -font Noto-Sans-CJK-SC -pointsize 18 -annotate +12+70 \
  "安装程序在向控制台前的用户提出任何问题之前，会先从预置文件中读取答案，然后按照这些答案完成分区、软件包选择和引导程序的安装。" \
  "${strip[@]}" long_lines_0.png
"$convert" long_lines_0.png -rotate 180 "${strip[@]}" long_lines_180.png
