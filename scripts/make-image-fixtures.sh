#!/usr/bin/env bash
# Makes the small image fixtures of tests/ocr/platform/image_test.cpp in tests/fixtures/images/.
# Needs Debian's imagemagick (/usr/bin/convert, named explicitly), libheif-examples (heif-enc) and python3.
# The fixtures are committed; the tests never run this script.
#
# Most fixtures show the same 32x24 picture of four 16x12 quadrants: red top left, green (0,255,0) top right,
# blue bottom left, white bottom right, so a test can check the size, the colour at each quadrant's centre, and
# that nothing was rotated or mirrored.
set -euo pipefail
convert=/usr/bin/convert
out="$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/images"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$out"

# Plain output: no timestamps or profiles, so the files stay tiny and reproducible.
im() { "$convert" "$@"; }
strip=(-strip -define png:exclude-chunks=date,time)

im \( -size 16x12 xc:'rgb(255,0,0)' -size 16x12 xc:'rgb(0,255,0)' +append \) \
   \( -size 16x12 xc:'rgb(0,0,255)' -size 16x12 xc:'rgb(255,255,255)' +append \) -append -depth 8 \
   "$tmp/quadrants.ppm"
q="$tmp/quadrants.ppm"

im "$q" "${strip[@]}" PNG24:quadrants.png
im "$q" "${strip[@]}" -quality 95 -sampling-factor 1x1 quadrants.jpg
im "$q" "${strip[@]}" -compress lzw quadrants.tif
im "$q" "${strip[@]}" quadrants.gif
im "$q" "${strip[@]}" BMP3:quadrants.bmp
im "$q" "${strip[@]}" -compress none quadrants-ascii.ppm
im "$q" "${strip[@]}" quadrants.ppm
im "$q" "${strip[@]}" -define webp:lossless=true quadrants-lossless.webp
im "$q" "${strip[@]}" -quality 90 quadrants-lossy.webp
im "$q" "${strip[@]}" -define jp2:rate=0 quadrants.jp2
im "$q" "${strip[@]}" -define jp2:rate=0 J2K:quadrants.j2k
heif-enc -q 90 -o quadrants.heic quadrants.png >/dev/null
heif-enc -A -q 90 -o quadrants.avif quadrants.png >/dev/null

# Grey, 1-bit, palette and 16-bit forms of the same picture.
im "$q" "${strip[@]}" -colorspace Gray -define png:color-type=0 -define png:bit-depth=8 PNG:grey.png
im "$q" "${strip[@]}" -colorspace Gray -depth 8 grey.pgm
im "$q" "${strip[@]}" -colorspace Gray -threshold 50% -type Bilevel PNG:bilevel.png
im "$q" "${strip[@]}" -colorspace Gray -threshold 50% -type Bilevel bilevel.pbm
im "$q" "${strip[@]}" -colorspace Gray -threshold 50% -type Bilevel -compress Group4 bilevel-g4.tif
im "$q" "${strip[@]}" PNG8:palette.png
im "$q" "${strip[@]}" -colors 4 -define png:bit-depth=2 -define png:color-type=3 palette-2bit.png
im "$q" "${strip[@]}" -depth 16 PNG48:deep-16bit.png
heif-enc -b 10 -q 90 -o quadrants-10bit.heic deep-16bit.png >/dev/null
im "$q" "${strip[@]}" -depth 16 -compress zip deep-16bit.tif
im "$q" "${strip[@]}" -colorspace Gray -depth 16 PNG:grey-16bit.png
im "$q" "${strip[@]}" -colorspace Gray -depth 16 -compress zip grey-16bit.tif
im "$q" "${strip[@]}" -colorspace Gray -depth 4 -define png:color-type=0 -define png:bit-depth=4 PNG:grey-4bit.png
im "$q" "${strip[@]}" -colors 16 -define png:bit-depth=4 -define png:color-type=3 palette-4bit.png
# Half-transparent quadrants in a PAM (P7 with alpha).
im "$q" "${strip[@]}" -alpha on -channel A -evaluate set 50% +channel PAM:half-transparent-quadrants.pam

# CMYK JPEG (Adobe, inverted CMYK as Photoshop writes it).
im "$q" "${strip[@]}" -colorspace CMYK -quality 95 -sampling-factor 1x1 cmyk.jpg

# The first page of a TIFF: 32x24 quadrants, then a 20x10 black page.
im "$q" -size 20x10 xc:black "${strip[@]}" -compress lzw two-pages-first-32x24.tif
# The first frame of a GIF and of an animated WebP: the picture, then a black frame.
im "$q" -size 32x24 xc:black "${strip[@]}" -set delay 10 two-frames-first-quadrants.gif
# A GIF whose only frame, red 16x12, sits at (8,4) on a 40x20 screen: the rest of the screen is white.
im -size 16x12 xc:red -repage 40x20+8+4 "${strip[@]}" offset-frame.gif
im "$q" -size 32x24 xc:black "${strip[@]}" -loop 0 -define webp:lossless=true two-frames-first-quadrants.webp

# A JPEG whose EXIF orientation says "rotate 90° clockwise to display" (6): decoded as stored, 32x24.
im "$q" "${strip[@]}" -quality 95 -sampling-factor 1x1 "$tmp/plain.jpg"
python3 - "$tmp/plain.jpg" exif-orientation-6.jpg <<'PY'
import struct, sys
jpeg = open(sys.argv[1], 'rb').read()
assert jpeg[:2] == b'\xff\xd8'
# A little-endian TIFF block with one IFD entry: Orientation (0x0112), SHORT, count 1, value 6.
tiff = b'II*\x00' + struct.pack('<I', 8) + struct.pack('<H', 1) + struct.pack('<HHIHH', 0x0112, 3, 1, 6, 0) \
       + struct.pack('<I', 0)
payload = b'Exif\x00\x00' + tiff
app1 = b'\xff\xe1' + struct.pack('>H', len(payload) + 2) + payload
open(sys.argv[2], 'wb').write(jpeg[:2] + app1 + jpeg[2:])
PY

# Transparency: a dark mark on a fully transparent background, plus a half-transparent red square, which must
# come out as (255,128,128) over white. 40x20: transparent everywhere but the black square at x 4..11, y 4..11
# and the red one at x 24..31, y 4..11.
alpha_draw=(-size 40x20 xc:none -fill 'rgba(0,0,0,1)' -draw 'rectangle 4,4 11,11'
            -fill 'rgba(255,0,0,0.5)' -draw 'rectangle 24,4 31,11')
im "${alpha_draw[@]}" "${strip[@]}" PNG32:transparent-dark-mark.png
im "${alpha_draw[@]}" "${strip[@]}" -define webp:lossless=true transparent-dark-mark.webp
im "${alpha_draw[@]}" "${strip[@]}" -depth 16 PNG64:transparent-dark-mark-16bit.png
im "${alpha_draw[@]}" "${strip[@]}" -colorspace Gray -define png:color-type=4 -define png:bit-depth=8 \
   transparent-dark-mark-grey.png
im -size 40x20 xc:none -fill black -draw 'rectangle 4,4 11,11' "${strip[@]}" PNG8:transparent-dark-mark-palette.png
im -size 40x20 xc:none -fill black -draw 'rectangle 4,4 11,11' "${strip[@]}" transparent-dark-mark.gif
im -size 40x20 xc:none -fill black -draw 'rectangle 4,4 11,11' "${strip[@]}" "$tmp/alpha.png"
heif-enc --lossless -o transparent-dark-mark.heic "$tmp/alpha.png" >/dev/null
# An animated lossy WebP whose first frame has a separate alpha chunk: the dark mark, then a black frame.
im transparent-dark-mark.png -size 40x20 xc:black "${strip[@]}" -loop 0 -quality 90 \
   two-frames-first-transparent-dark-mark.webp

# BMP in the forms writers use beyond plain bottom-up BI_RGB, each checked for the header fields it must have
# (compression 1 = RLE8, 2 = RLE4, 3 = BITFIELDS; a negative height = rows stored top-down):
# RLE8, ImageMagick's default for palette images; RGB565 and RGB555 (BITFIELDS in a V5 header); ARGB8888 of the
# transparency picture; then, rewritten below, RLE4, RGB565 in the plain 40-byte header with the masks after it,
# and top-down forms of the 24-bit and the RGB565 files. ImageMagick writes neither RLE4 nor top-down.
im "$q" "${strip[@]}" -type Palette -compress RLE BMP3:quadrants-rle8.bmp
im "$q" "${strip[@]}" -define bmp:subtype=RGB565 BMP:quadrants-rgb565.bmp
im "$q" "${strip[@]}" -define bmp:subtype=RGB555 BMP:quadrants-rgb555.bmp
im "$q" "${strip[@]}" -alpha on -define bmp:subtype=ARGB8888 BMP:quadrants-argb8888.bmp
im "${alpha_draw[@]}" "${strip[@]}" -define bmp:subtype=ARGB8888 BMP:transparent-dark-mark-argb8888.bmp
python3 - <<'PY'
import struct
def info(path):
    data = open(path, 'rb').read()
    header_size, width, height, planes, bits, compression = struct.unpack_from('<IiiHHI', data, 14)
    return data, header_size, width, height, bits, compression
def rows_bottom_up(data, height, row_bytes):
    start = struct.unpack_from('<I', data, 10)[0]
    return [data[start + y * row_bytes:start + (y + 1) * row_bytes] for y in range(height)]
def bmp(info_header, palette, pixels):
    offset = 14 + len(info_header) + len(palette)
    return b'BM' + struct.pack('<IHHI', offset + len(pixels), 0, 0, offset) + info_header + palette + pixels

# RLE4: the quadrant picture over a 4-colour palette, each row as 4 pixels in absolute mode, a run of 12 and a
# run of 16, an end-of-line after every row and an end-of-bitmap at the end.
palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in ((255, 0, 0), (0, 255, 0), (0, 0, 255),
                                                                     (255, 255, 255)))
rle = bytearray()
for y in range(24):  # bottom-up: the first rows stored are the picture's bottom half
    left, right = (2, 3) if y < 12 else (0, 1)
    rle += bytes((0, 4, left << 4 | left, left << 4 | left))  # absolute: 4 pixels, 2 bytes, word-aligned
    rle += bytes((12, left << 4 | left, 16, right << 4 | right, 0, 0))
rle += bytes((0, 1))
rle4_info = struct.pack('<IiiHHIIiiII', 40, 32, 24, 1, 4, 2, len(rle), 2835, 2835, 4, 4)
open('quadrants-rle4.bmp', 'wb').write(bmp(rle4_info, palette, bytes(rle)))

# RGB565 with the 40-byte header and the three masks after it, as Windows writes 16-bit bitmaps.
data, header_size, width, height, bits, compression = info('quadrants-rgb565.bmp')
assert (header_size, bits, compression) == (124, 16, 3)
masks = data[14 + 40:14 + 52]
assert struct.unpack('<III', masks) == (0xf800, 0x07e0, 0x001f)
pixels = b''.join(rows_bottom_up(data, height, 64))
plain_info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 16, 3, len(pixels), 2835, 2835, 0, 0)
open('quadrants-rgb565-info40.bmp', 'wb').write(bmp(plain_info, masks, pixels))

# Top-down: the same headers with the height negated and the rows in the opposite order.
for source, name, row_bytes in (('quadrants.bmp', 'quadrants-top-down.bmp', 96),
                                ('quadrants-rgb565.bmp', 'quadrants-rgb565-top-down.bmp', 64)):
    data, header_size, width, height, bits, compression = info(source)
    start = struct.unpack_from('<I', data, 10)[0]
    top_down = bytearray(data[:start] + b''.join(reversed(rows_bottom_up(data, height, row_bytes))))
    struct.pack_into('<i', top_down, 22, -height)
    open(name, 'wb').write(bytes(top_down))

# ARGB8888 with every alpha byte zero, as programs that store XRGB under an alpha mask write it: meant opaque.
data, header_size, width, height, bits, compression = info('quadrants-argb8888.bmp')
start = struct.unpack_from('<I', data, 10)[0]
zero_alpha = bytearray(data)
for at in range(start + 3, len(zero_alpha), 4):
    zero_alpha[at] = 0
open('quadrants-argb8888-zero-alpha.bmp', 'wb').write(bytes(zero_alpha))

# Each file has the fields it is named for: header size, bits, compression, height's sign and, in a V5 header,
# the red, green, blue and alpha masks.
rgb565, rgb555, argb = (0xf800, 0x07e0, 0x001f, 0), (0x7c00, 0x03e0, 0x001f, 0), (0xff0000, 0xff00, 0xff, 0xff000000)
for name, want, want_masks in (('quadrants-rle8.bmp', (40, 8, 1, 1), None),
                               ('quadrants-rle4.bmp', (40, 4, 2, 1), None),
                               ('quadrants-rgb565.bmp', (124, 16, 3, 1), rgb565),
                               ('quadrants-rgb555.bmp', (124, 16, 3, 1), rgb555),
                               ('quadrants-rgb565-info40.bmp', (40, 16, 3, 1), None),
                               ('quadrants-argb8888.bmp', (124, 32, 3, 1), argb),
                               ('transparent-dark-mark-argb8888.bmp', (124, 32, 3, 1), argb),
                               ('quadrants-argb8888-zero-alpha.bmp', (124, 32, 3, 1), argb),
                               ('quadrants-top-down.bmp', (40, 24, 0, -1), None),
                               ('quadrants-rgb565-top-down.bmp', (124, 16, 3, -1), rgb565)):
    data, header_size, width, height, bits, compression = info(name)
    got = (header_size, bits, compression, 1 if height > 0 else -1)
    assert got == want, (name, got, want)
    assert want_masks is None or struct.unpack_from('<IIII', data, 14 + 40) == want_masks, name
PY

# Broken files: cut short, and headers that declare far more pixels than the cap over a few bytes.
head -c 60 quadrants.png > truncated.png
head -c 300 quadrants.jpg > truncated.jpg
head -c 40 quadrants.gif > truncated.gif
head -c 100 quadrants.tif > truncated.tif
head -c 50 quadrants-lossy.webp > truncated.webp
head -c 100 two-frames-first-quadrants.webp > truncated-animation.webp
head -c 200 quadrants.heic > truncated.heic
head -c 1500 quadrants.bmp > truncated.bmp
head -c 1150 quadrants-rle8.bmp > truncated-rle8.bmp
python3 - <<'PY'
import struct, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
# 100000x100000 8-bit RGB, with a valid header CRC and a few bytes of image data.
ihdr = struct.pack('>IIBBBBB', 100000, 100000, 8, 2, 0, 0, 0)
idat = zlib.compress(b'\x00' * 64)
open('huge-header.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', idat)
                                    + chunk(b'IEND', b''))
# A GIF whose screen and first image declare 65535x65535.
gif = b'GIF89a' + struct.pack('<HHBBB', 65535, 65535, 0x80, 0, 0) + b'\x00\x00\x00\xff\xff\xff' \
      + b',' + struct.pack('<HHHHB', 0, 0, 65535, 65535, 0) + b'\x02\x02\x44\x01\x00;'
open('huge-header.gif', 'wb').write(gif)
# A JPEG: the quadrants file with its frame header's size set to 60000x60000.
jpeg = bytearray(open('quadrants.jpg', 'rb').read())
i = 2
while True:
    assert jpeg[i] == 0xff
    marker, length = jpeg[i + 1], struct.unpack('>H', jpeg[i + 2:i + 4])[0]
    if marker in (0xc0, 0xc1, 0xc2):
        struct.pack_into('>HH', jpeg, i + 5, 60000, 60000)
        break
    i += 2 + length
open('huge-header.jpg', 'wb').write(bytes(jpeg[:i + 2 + length + 64]))
# A binary PPM that declares 100000x100000 over a few bytes.
open('huge-header.ppm', 'wb').write(b'P6\n100000 100000\n255\n' + b'\x00' * 30)
# A BMP that declares 50000x50000 at 24 bits.
bmp_info = struct.pack('<IiiHHIIiiII', 40, 50000, 50000, 1, 24, 0, 0, 2835, 2835, 0, 0)
open('huge-header.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', 14 + 40 + 30, 0, 0, 54) + bmp_info + b'\x00' * 30)
# The same 50000x50000 as RLE8 (with a 256-colour palette), top-down at 32 bits, and in an OS/2 header at
# 65535x65535: each refused from its header.
bmp_info = struct.pack('<IiiHHIIiiII', 40, 50000, 50000, 1, 8, 1, 30, 2835, 2835, 0, 0)
open('huge-header-rle8.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', 14 + 40 + 1024 + 30, 0, 0, 14 + 40 + 1024)
                                         + bmp_info + b'\x00' * 1024 + b'\x00\x01' * 15)
bmp_info = struct.pack('<IiiHHIIiiII', 40, 50000, -50000, 1, 32, 0, 0, 2835, 2835, 0, 0)
open('huge-header-top-down.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', 14 + 40 + 30, 0, 0, 54) + bmp_info
                                             + b'\x00' * 30)
bmp_core = struct.pack('<IHHHH', 12, 65535, 65535, 1, 24)
open('huge-header-os2.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', 14 + 12 + 30, 0, 0, 26) + bmp_core
                                        + b'\x00' * 30)
# An animated WebP whose canvas is 16384x16384 (its frames are still 32x24).
webp = bytearray(open('two-frames-first-quadrants.webp', 'rb').read())
assert webp[12:16] == b'VP8X'
webp[24:27] = (16383).to_bytes(3, 'little')
webp[27:30] = (16383).to_bytes(3, 'little')
open('huge-canvas-animation.webp', 'wb').write(bytes(webp))
# One byte changed in each HEIF file, found by trial, so that the decoder libheif runs prints a stream error of
# its own on stderr: libde265 an invalid sequence parameter set, dav1d an unknown OBU type.
for source, offset, value, name in (('quadrants.heic', 316, 6, 'hevc-bad-parameter-set.heic'),
                                    ('quadrants.avif', 271, 14, 'av1-unknown-obu.avif')):
    data = bytearray(open(source, 'rb').read())
    data[offset] = value
    open(name, 'wb').write(bytes(data))
PY
ls -l "$out"

# One line of 7-point DejaVu Sans (Debian fonts-dejavu-core) in a 260x40 image, for the recogniser's tests:
# text this small in a small image is found only once the image is enlarged.
"$convert" -size 260x40 xc:white -font DejaVu-Sans -pointsize 7 -fill black -annotate +5+25 \
  "Invoice total 42.50 due today" "${strip[@]}" "$out/../text/tiny_text_line.png"

# The tool's test reads text from a BMP: the English sample as RLE8. Its 212 colours fit the palette; mapped onto
# exactly those colours (without that, the palette of a grey picture is cut to 64 levels) the pixels stay those of
# the PNG.
"$convert" "$out/../cli/english_small.png" -unique-colors "$tmp/english-colours.png"
"$convert" "$out/../cli/english_small.png" "${strip[@]}" +dither -remap "$tmp/english-colours.png" -type Palette \
  -compress RLE BMP3:"$out/../cli/english_small-rle8.bmp"
python3 - "$out/../cli/english_small-rle8.bmp" <<'PY'
import struct, sys
assert struct.unpack_from('<HI', open(sys.argv[1], 'rb').read(), 28) == (8, 1), 'not RLE8'
PY
