#!/usr/bin/env bash
# Makes the fixtures of tests/ocr/platform/page_orientation_test.cpp in tests/fixtures/text/: a page of two lines
# (DejaVu Sans and Noto Sans CJK SC, Debian fonts-dejavu-core and fonts-noto-cjk) as written and turned
# clockwise by 90, 180 and 270 degrees, a line of Chinese alone turned 270 degrees, poems set in vertical columns
# read right to left, and two long lines.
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

# 220x60 turned to 60x220: one line of Chinese, its ink at about x 21-213, y 17-45 before the turn. Read turned
# counter-clockwise it is upside down and reads as confidently, its characters in reverse order.
"$convert" -size 220x60 xc:white -fill black -font Noto-Sans-CJK-SC -pointsize 28 -annotate +20+42 "两岸青山相对出" \
  -rotate 270 "${strip[@]}" chinese_line_270.png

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

# 334x332: a poem in 32-point Noto Serif CJK TC, four columns of five characters on a 43-pixel pitch, 58 pixels
# from column to column, the first on the right; column c starts at x = 238 - 58c, its characters about 32 pixels
# wide, from y 64 to 268. Read as stored it comes out as scattered characters and pieces of rows.
poem=("好雨知時節" "當春乃發生" "夜來風雨聲" "花落知多少")
glyphs=()
for c in 0 1 2 3; do
  column=${poem[$c]}
  for i in 0 1 2 3 4; do glyphs+=(-annotate "+$((238 - 58 * c))+$((92 + 43 * i))" "${column:$i:1}"); done
done
"$convert" -size 334x332 xc:white -fill black -font Noto-Serif-CJK-TC -pointsize 32 "${glyphs[@]}" \
  "${strip[@]}" vertical_poem_serif_tc.png

# 418x418: 38-point Noto Serif CJK TC, four columns of five characters on a 57-pixel pitch, 76 pixels from column
# to column, the first on the right; column c starts at x = 304 - 76c, its characters about 38 pixels wide, from y
# 76 to 342. The halves of its characters (明, 間, 松) lie side by side: linked to each other, the ink runs across.
poem=("空山新雨後" "天氣晚來秋" "明月松間照" "清泉石上流")
glyphs=()
for c in 0 1 2 3; do
  column=${poem[$c]}
  for i in 0 1 2 3 4; do glyphs+=(-annotate "+$((304 - 76 * c))+$((109 + 57 * i))" "${column:$i:1}"); done
done
"$convert" -size 418x418 xc:white -fill black -font Noto-Serif-CJK-TC -pointsize 38 "${glyphs[@]}" \
  "${strip[@]}" vertical_poem_serif_wide.png

# Long upright lines, each about 40 times as long as high (as on a screenshot of documentation): the direction
# classifier reads them as upright, and turned a half as upside down.
"$convert" -size 1000x44 xc:white -fill black -font DejaVu-Sans -pointsize 17 -annotate +12+28 \
  "The installer asks for the keyboard layout, the network settings and the disk to use, then installs the base system." \
  "${strip[@]}" long_line_english.png
"$convert" -size 1080x44 xc:white -fill black -font Noto-Sans-CJK-SC -pointsize 17 -annotate +12+29 \
  "安装程序会询问键盘布局、网络设置以及要使用的磁盘，然后安装基本系统并配置软件包管理器，最后重新启动计算机进入新系统。" \
  "${strip[@]}" long_line_chinese.png

# 1500x110: two lines about 50 heights long (18-point DejaVu Sans and Noto Sans CJK SC), as written and turned a
# half: squeezed whole into the direction classifier's input of four heights, such lines were voted upside down.
"$convert" -size 1500x110 xc:white -fill black \
  -font DejaVu-Sans -pointsize 18 -annotate +12+30 \
  "The installer reads its answers from the preseed file before it asks any question of the user at the console" \
  -font Noto-Sans-CJK-SC -pointsize 18 -annotate +12+70 \
  "安装程序在向控制台前的用户提出任何问题之前，会先从预置文件中读取答案，然后按照这些答案完成分区、软件包选择和引导程序的安装。" \
  "${strip[@]}" long_lines_0.png
"$convert" long_lines_0.png -rotate 180 "${strip[@]}" long_lines_180.png
