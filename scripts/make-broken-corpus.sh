#!/usr/bin/env bash
# Makes the broken-file corpus in tests/fixtures/broken/ and the fuzzers' seed corpora in fuzz/seeds/.
# Needs Debian's imagemagick (/usr/bin/convert, named explicitly), protoc with libonnx-dev's onnx.proto, and
# python3 (standard library only) for the byte edits. Every random choice comes from a fixed seed, so a second
# run rewrites the same bytes. The outputs are committed; the tests never run this script.
#
# Names in tests/fixtures/broken/ say what each file is:
#   ok-*           valid images, which must decode (interleaved between the broken files by tests/broken)
#   truncated-*    a valid file cut after N bytes;  flip-header-* / flip-data-*  a few bits flipped
#   huge-*         a header that declares far more pixels than the decoder takes, over a few bytes of data
#   bomb-*         a valid PNG whose small IDAT inflates to hundreds of megabytes
#   many-*         thousands of tiny TIFF pages or GIF frames;  empty-*  zero bytes;  random-*  random bytes;
#   magic-*        a format's signature followed by random bytes;  text-*  a text file under an image extension
set -euo pipefail
convert=/usr/bin/convert
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/tests/fixtures/broken"
seeds="$root/fuzz/seeds"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

rm -rf "$out" "$seeds"
mkdir -p "$out" "$seeds"/{fuzz_json,fuzz_image_decode,fuzz_recognize,fuzz_model_load}

# The valid images: a 64x48 plasma (photo-like, so the compressed data is not trivially regular), without
# timestamps or profiles so the bytes are reproducible.
im() { "$convert" "$@"; }
strip=(-strip -define png:exclude-chunks=date,time)
im -seed 7 -size 64x48 plasma:fractal -depth 8 "$tmp/base.ppm"
b="$tmp/base.ppm"
im "$b" "${strip[@]}" PNG24:"$out/ok.png"
im "$b" "${strip[@]}" -quality 90 "$out/ok.jpg"
im "$b" "${strip[@]}" -quality 90 -interlace Plane "$out/ok-progressive.jpg"
im "$b" "${strip[@]}" -compress lzw "$out/ok.tif"
im "$b" "${strip[@]}" "$out/ok.gif"
im "$b" "${strip[@]}" -quality 80 "$out/ok-lossy.webp"
im "$b" "${strip[@]}" -define webp:lossless=true "$out/ok-lossless.webp"
im "$b" "${strip[@]}" BMP3:"$out/ok.bmp"
im "$b" "${strip[@]}" "$out/ok.ppm"
im "$b" "${strip[@]}" -colorspace Gray "$out/ok.pgm"
im "$b" "${strip[@]}" -define jp2:rate=0 "$out/ok.jp2"
im "$b" "${strip[@]}" -define jp2:rate=0 J2K:"$out/ok.j2k"
im "$b" "${strip[@]}" -quality 80 "$out/ok.heic"
im "$b" "${strip[@]}" -quality 80 "$out/ok.avif"
# Degenerate but valid sizes: one pixel, one row, one column.
im -size 1x1 xc:white "${strip[@]}" PNG24:"$out/ok-1x1.png"
im -size 1x1 xc:black "${strip[@]}" -quality 90 "$out/ok-1x1.jpg"
im -size 1x1 xc:gray "${strip[@]}" "$out/ok-1x1.gif"
im -size 2000x1 gradient:white-black "${strip[@]}" PNG24:"$out/ok-2000x1.png"
im -size 1x2000 gradient:white-black "${strip[@]}" PNG24:"$out/ok-1x2000.png"
# A lossless WebP of 10000x10000 white pixels: under 4 KB, exactly the pixel limit.
im -size 10000x10000 xc:white "${strip[@]}" -define webp:lossless=true "$out/bomb-10000x10000.webp"
# A PAM (P7) and an 8-bit palette BMP, for the P7 reader and the BMP colour table.
im "$b" "${strip[@]}" -alpha on "$out/ok.pam"
im "$b" "${strip[@]}" -colors 16 -type Palette BMP3:"$out/ok-palette.bmp"
# One-page sources for the many-page TIFF and many-frame GIF built below.
im -size 2x2 xc:white "${strip[@]}" -compress none "$tmp/page.tif"
im -size 2x2 xc:white "${strip[@]}" "$tmp/frame.gif"

# The tiny ONNX models for the loader's seeds: a one-node Relu graph and a Conv graph with an initializer.
onnx_proto="$(dirname "$(find /usr/include/onnx -maxdepth 1 -name onnx.proto | head -n 1)")"
cat >"$tmp/relu.txt" <<'EOF'
ir_version: 7
opset_import { domain: "" version: 13 }
graph {
  name: "relu"
  node { input: "x" output: "y" op_type: "Relu" name: "relu0" }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 3 }
          dim { dim_param: "h" } dim { dim_param: "w" } } } } }
  output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 3 }
           dim { dim_param: "h" } dim { dim_param: "w" } } } } }
}
EOF
cat >"$tmp/conv.txt" <<'EOF'
ir_version: 7
opset_import { domain: "" version: 13 }
graph {
  name: "conv"
  node { input: "x" input: "w" input: "b" output: "c" op_type: "Conv" name: "conv0"
         attribute { name: "kernel_shape" ints: 1 ints: 1 type: INTS }
         attribute { name: "pads" ints: 0 ints: 0 ints: 0 ints: 0 type: INTS } }
  node { input: "c" output: "y" op_type: "Sigmoid" name: "sigmoid0" }
  initializer { name: "w" data_type: 1 dims: 1 dims: 3 dims: 1 dims: 1 float_data: 0.5 float_data: -1 float_data: 2 }
  initializer { name: "b" data_type: 1 dims: 1 float_data: 0.25 }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 3 }
          dim { dim_param: "h" } dim { dim_param: "w" } } } } }
  output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 1 }
           dim { dim_param: "h" } dim { dim_param: "w" } } } } }
}
EOF
for m in relu conv; do
  protoc --proto_path="$onnx_proto" --encode=onnx.ModelProto "$onnx_proto/onnx.proto" <"$tmp/$m.txt" \
    >"$seeds/fuzz_model_load/$m.onnx"
done

# Found by fuzz_model_load; runner/loader.cpp's tensor_from_proto
#  - sized an int32 or double initializer's buffer from its dims before checking its data: dims declaring
#    2^31 - 1 values and no data ask for 16 GiB or 8 GiB from an 82-byte file;
#  - passed the null data() of an empty buffer to memcpy for a float or int64 initializer with a zero dim and
#    empty raw_data (undefined behaviour, which UBSan stops at);
#  - stopped bounding dims after a zero one, so an empty tensor may have dims up to 2^63; folding a Softmax over
#    one then loops over outer x inner = 2^31 x 2^62 positions, and loading never ends, or multiplies its
#    trailing dims past int64 (runner/graph.cpp shape_size: signed overflow).
model_case() {  # NAME OPSET NODE INITIALIZER
  cat >"$tmp/model.txt" <<EOF
ir_version: 7
opset_import { domain: "" version: $2 }
graph {
  name: "g"
  $3
  node { input: "x" input: "w" output: "y" op_type: "Add" name: "add0" }
  initializer { name: "v" $4 }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } } } } }
  output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } } } } }
}
EOF
  protoc --proto_path="$onnx_proto" --encode=onnx.ModelProto "$onnx_proto/onnx.proto" <"$tmp/model.txt" >"$out/$1"
}
as_w='node { input: "v" output: "w" op_type: "Identity" name: "identity0" }'
softmax='node { input: "v" output: "w" op_type: "Softmax" name: "softmax0" attribute { name: "axis" i: 1 type: INT } }'
model_case model-int32-initializer-declares-2147483647-values-holds-none.onnx 13 "$as_w" 'data_type: 6 dims: 2147483647'
model_case model-double-initializer-declares-2147483647-values-holds-none.onnx 13 "$as_w" 'data_type: 11 dims: 2147483647'
model_case model-float-initializer-zero-dim-empty-raw-data.onnx 13 "$as_w" 'data_type: 1 dims: 0 raw_data: ""'
model_case model-int64-initializer-zero-dim-empty-raw-data.onnx 13 "$as_w" 'data_type: 7 dims: 0 raw_data: ""'
model_case model-softmax-folds-empty-tensor-of-dims-2pow31-0-2pow62-forever.onnx 13 "$softmax" \
  'data_type: 1 dims: 2147483647 dims: 0 dims: 4611686018427387904'
model_case model-softmax-empty-tensor-trailing-dims-overflow-int64.onnx 11 "$softmax" \
  'data_type: 1 dims: 0 dims: 112 dims: 14 dims: 97 dims: 97 dims: 115 dims: 268435454 dims: 64'

python3 - "$out" "$seeds" "$tmp" "$root" <<'PY'
import os, random, shutil, struct, sys, zlib

out, seeds, tmp, root = sys.argv[1:5]


def write(name, data, directory=out):
    with open(os.path.join(directory, name), 'wb') as f:
        f.write(data)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def rng_for(name):
    """A generator of its own for each output file, so that adding a file leaves the others' bytes alone."""
    return random.Random(f'20261231:{name}')


def random_bytes(name, count):
    rng = rng_for(name)
    return bytes(rng.randrange(256) for _ in range(count))


def flip_bits(name, data, start, end, count):
    rng = rng_for(name)
    data = bytearray(data)
    for _ in range(count):
        i = rng.randrange(start, end)
        data[i] ^= 1 << rng.randrange(8)
    return bytes(data)


# --- PNG chunks with correct CRCs ---
def png_chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)


def png_chunks(data):
    pos, chunks = 8, []
    while pos + 8 <= len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        chunks.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    return chunks


def png_build(chunks):
    return b'\x89PNG\r\n\x1a\n' + b''.join(png_chunk(k, b) for k, b in chunks)


def png_ihdr(width, height, depth, colour, interlace=0):
    return struct.pack('>IIBBBBB', width, height, depth, colour, 0, 0, interlace)


# --- every format: truncations and bit flips ---
bases = sorted(n for n in os.listdir(out)
               if n.startswith('ok') and not n.startswith('ok-1x') and not n.startswith('ok-2000x'))
for name in bases:
    data = read(os.path.join(out, name))
    stem, ext = name.rsplit('.', 1)
    variant = stem[len('ok-'):] if stem.startswith('ok-') else ''
    tag = f'{variant}-{ext}' if variant else ext
    n = len(data)
    for cut in sorted({1, 8, 16, n // 4, n // 2, 3 * n // 4, n - 1}):
        if 0 < cut < n:
            write(f'truncated-{cut}-{tag}.{ext}', data[:cut])
    header_end = min(64, n)
    for k in range(3):
        name = f'flip-header-{k}-{tag}.{ext}'
        write(name, flip_bits(name, data, 0, header_end, 1 + k))
    for k in range(3):
        name = f'flip-data-{k}-{tag}.{ext}'
        write(name, flip_bits(name, data, n // 4, max(n // 4 + 1, 3 * n // 4), 2 + 2 * k))

# PNG with a damaged IHDR or IDAT whose CRCs were recomputed, so the decoder reaches the field checks and zlib.
png = png_chunks(read(os.path.join(out, 'ok.png')))
idat = b''.join(b for k, b in png if k == b'IDAT')
for label, ihdr in [('width-0', png_ihdr(0, 48, 8, 2)), ('height-0', png_ihdr(64, 0, 8, 2)),
                    ('depth-3', png_ihdr(64, 48, 3, 2)), ('colour-5', png_ihdr(64, 48, 8, 5)),
                    ('interlace-2', png_ihdr(64, 48, 8, 2, 2)), ('width-2pow31', png_ihdr(1 << 31, 48, 8, 2)),
                    ('taller-than-data', png_ihdr(64, 4800, 8, 2))]:
    write(f'crc-ok-ihdr-{label}.png', png_build([(b'IHDR', ihdr), (b'IDAT', idat), (b'IEND', b'')]))
for k in range(3):
    bad = flip_bits(f'crc-ok-flip-idat-{k}', idat, 2, len(idat) - 4, 1 + k)
    write(f'crc-ok-flip-idat-{k}.png', png_build([(b'IHDR', png[0][1]), (b'IDAT', bad), (b'IEND', b'')]))
write('crc-ok-no-idat.png', png_build([(b'IHDR', png[0][1]), (b'IEND', b'')]))
write('crc-ok-idat-split-1-byte.png',
      png_build([(b'IHDR', png[0][1])] + [(b'IDAT', idat[i:i + 1]) for i in range(len(idat))] + [(b'IEND', b'')]))
write('crc-ok-palette-missing.png',
      png_build([(b'IHDR', png_ihdr(64, 48, 8, 3)), (b'IDAT', zlib.compress(b'\0' * (65 * 48))), (b'IEND', b'')]))

# --- huge declared sizes over a few bytes of data ---
tiny_idat = zlib.compress(b'\0' * 64)
write('huge-100000x100000.png',
      png_build([(b'IHDR', png_ihdr(100000, 100000, 8, 2)), (b'IDAT', tiny_idat), (b'IEND', b'')]))
write('huge-100000x100000-rgba16.png',
      png_build([(b'IHDR', png_ihdr(100000, 100000, 16, 6)), (b'IDAT', tiny_idat), (b'IEND', b'')]))
write('huge-10001x10000.png',  # just over the 100-million-pixel limit
      png_build([(b'IHDR', png_ihdr(10001, 10000, 8, 0)), (b'IDAT', tiny_idat), (b'IEND', b'')]))


def jpeg_patch_sof(data, width, height):
    pos = 2
    while pos + 4 <= len(data):
        marker, length = data[pos + 1], struct.unpack('>H', data[pos + 2:pos + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            return data[:pos + 5] + struct.pack('>HH', height, width) + data[pos + 9:]
        pos += 2 + length
    raise SystemExit('no SOF marker')


jpg = read(os.path.join(out, 'ok.jpg'))
write('huge-65535x65535.jpg', jpeg_patch_sof(jpg, 65535, 65535)[:600])
write('huge-65535x65535-progressive.jpg', jpeg_patch_sof(read(os.path.join(out, 'ok-progressive.jpg')), 65535, 65535)[:600])
write('huge-height-0.jpg', jpeg_patch_sof(jpg, 64, 0))
write('huge-width-0.jpg', jpeg_patch_sof(jpg, 0, 48))


def tiff_entries(data):
    """Offsets of the first IFD's entries, keyed by tag: (entry offset, type, count)."""
    assert data[:4] == b'II*\0'
    ifd = struct.unpack('<I', data[4:8])[0]
    count = struct.unpack('<H', data[ifd:ifd + 2])[0]
    entries = {}
    for i in range(count):
        at = ifd + 2 + 12 * i
        tag, kind, n = struct.unpack('<HHI', data[at:at + 8])
        entries[tag] = (at, kind, n)
    return ifd, count, entries


def tiff_set_long(data, tag, value):
    at = tiff_entries(data)[2][tag][0]
    return data[:at] + struct.pack('<HHII', tag, 4, 1, value) + data[at + 12:]


tif = read(os.path.join(out, 'ok.tif'))
big = tiff_set_long(tiff_set_long(tif, 256, 100000), 257, 100000)
write('huge-100000x100000.tif', big)
write('huge-100000x100000-rows-per-strip.tif', tiff_set_long(big, 278, 100000))
write('huge-width-0.tif', tiff_set_long(tif, 256, 0))


def gif_patch(data, width, height):
    data = bytearray(data)
    data[6:10] = struct.pack('<HH', width, height)
    pos = 13 + (3 * (2 << (data[10] & 7)) if data[10] & 0x80 else 0)
    while data[pos] == 0x21:  # skip extensions
        pos += 2
        while data[pos]:
            pos += data[pos] + 1
        pos += 1
    assert data[pos] == 0x2C
    data[pos + 5:pos + 9] = struct.pack('<HH', width, height)
    return bytes(data)


gif = read(os.path.join(out, 'ok.gif'))
write('huge-65535x65535.gif', gif_patch(gif, 65535, 65535))
write('huge-width-0.gif', gif_patch(gif, 0, 48))

bmp = read(os.path.join(out, 'ok.bmp'))
for label, w, h in [('100000x100000', 100000, 100000), ('100000x-100000', 100000, -100000),
                    ('1x-2147483648', 1, -2147483648), ('2147483647x1', 2147483647, 1), ('0x48', 0, 48)]:
    write(f'huge-{label}.bmp', bmp[:18] + struct.pack('<ii', w, h) + bmp[26:200])
write('huge-100000x100000.ppm', b'P6\n100000 100000\n255\n' + b'\x80' * 64)
write('huge-4294967295x2.pgm', b'P5\n4294967295 2\n255\n' + b'\x80' * 64)
write('huge-maxval-65535-short.ppm', b'P6\n64 48\n65535\n' + b'\x80' * 64)
write('huge-ascii-width-0.ppm', b'P3\n0 48\n255\n1 2 3\n')

lossless = read(os.path.join(out, 'ok-lossless.webp'))
vp8l = lossless.find(b'VP8L')
assert vp8l > 0 and lossless[vp8l + 8] == 0x2F
bits = struct.unpack('<I', lossless[vp8l + 9:vp8l + 13])[0]
bits = (bits & ~((1 << 28) - 1)) | (16383 << 14) | 16383  # 16384 x 16384: 268 million pixels
write('huge-16384x16384.webp', lossless[:vp8l + 9] + struct.pack('<I', bits) + lossless[vp8l + 13:])


def j2k_patch_siz(data, width, height):
    at = data.find(b'\xff\x51')
    assert at >= 0
    # Lsiz(2) Rsiz(2) Xsiz Ysiz XOsiz YOsiz XTsiz YTsiz (4 bytes each): one tile covering the whole image.
    return data[:at + 6] + struct.pack('>IIIIII', width, height, 0, 0, width, height) + data[at + 30:]


write('huge-100000x100000.j2k', j2k_patch_siz(read(os.path.join(out, 'ok.j2k')), 100000, 100000))
jp2 = read(os.path.join(out, 'ok.jp2'))
ihdr = jp2.find(b'ihdr')
jp2 = jp2[:ihdr + 4] + struct.pack('>II', 100000, 100000) + jp2[ihdr + 12:]
write('huge-100000x100000.jp2', j2k_patch_siz(jp2, 100000, 100000))
for ext in ('heic', 'avif'):
    data = read(os.path.join(out, f'ok.{ext}'))
    at = data.find(b'ispe')
    assert at > 0
    write(f'huge-100000x100000.{ext}', data[:at + 8] + struct.pack('>II', 100000, 100000) + data[at + 16:])

# --- decompression bombs: valid PNGs whose all-white rows deflate about 1000:1 ---
def png_bomb(width, height):
    row = b'\0' + b'\xff' * ((width + 7) // 8)  # filter 0, then 1-bit grey pixels, all white
    z = zlib.compressobj(9)
    parts = [z.compress(row) for _ in range(height)]
    parts.append(z.flush())
    return png_build([(b'IHDR', png_ihdr(width, height, 1, 0)), (b'IDAT', b''.join(parts)), (b'IEND', b'')])


write('bomb-60000x60000.png', png_bomb(60000, 60000))   # 450 MB of rows, 3.6 billion pixels
write('bomb-10000x10000.png', png_bomb(10000, 10000))   # exactly the pixel limit: must decode

# A GIF whose 1x1 frame sits on a 10000x10000 screen: 40 bytes that stand for 100 million pixels of canvas.
frame_gif = read(os.path.join(out, 'ok-1x1.gif'))
write('bomb-gif-screen-10000x10000-frame-1x1.gif', frame_gif[:6] + struct.pack('<HH', 10000, 10000) + frame_gif[10:])
# A JPEG 2000 file whose header box says 64x48 while its codestream declares 20000x20000 in one tile.
jp2 = read(os.path.join(out, 'ok.jp2'))
write('mismatch-ihdr-64x48-siz-20000x20000.jp2', j2k_patch_siz(jp2, 20000, 20000))

# A progressive JPEG of 10000x10000 grey pixels made of 500 empty DC scans (5 KB): the decoder walks every block
# of the frame once per scan, so the time to refuse it grows with scans x pixels.
def jpeg_segment(marker, body):
    return b'\xff' + bytes([marker]) + struct.pack('>H', len(body) + 2) + body


scan = jpeg_segment(0xDA, bytes([1, 1, 0x00, 0, 0, 0x00])) + b'\x00'
write('slow-jpeg-progressive-500-empty-scans-10000x10000.jpg',
      b'\xff\xd8' + jpeg_segment(0xDB, b'\x00' + bytes([1] * 64)) +
      jpeg_segment(0xC2, struct.pack('>BHHB', 8, 10000, 10000, 1) + bytes([1, 0x11, 0])) +
      jpeg_segment(0xC4, b'\x00' + bytes([1] + [0] * 15) + b'\x00') + scan * 500 + b'\xff\xd9')

# PAM headers: a huge one, one without its ENDHDR, one with an unknown tuple depth.
write('huge-100000x100000.pam', b'P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n' +
      b'\x80' * 64)
write('broken-header-no-endhdr.pam', b'P7\nWIDTH 4\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\n' + b'\x80' * 48)
write('broken-header-depth-9.pam', b'P7\nWIDTH 4\nHEIGHT 4\nDEPTH 9\nMAXVAL 255\nENDHDR\n' + b'\x80' * 144)
write('broken-ascii-values.pgm', b'P2\n3 2\n255\n1 2 3 999999 -5 x\n')
# A palette BMP whose header claims 2^31 - 1 colours, and one whose pixel data offset lies past the end.
pal = read(os.path.join(out, 'ok-palette.bmp'))
write('broken-bmp-colours-2147483647.bmp', pal[:46] + struct.pack('<I', 0x7fffffff) + pal[50:])
write('broken-bmp-offset-past-end.bmp', pal[:10] + struct.pack('<I', 0x7ffffff0) + pal[14:])
write('broken-bmp-rle8-garbage.bmp', pal[:30] + struct.pack('<I', 1) + pal[34:54 + 64] +
      random_bytes('rle8', 512))
# The same BMP stored top-down (negative height): valid, must decode.
write('ok-top-down.bmp', pal[:22] + struct.pack('<i', -struct.unpack('<i', pal[22:26])[0]) + pal[26:])
# PNG text and profile chunks that inflate to 20 MB.
ztxt = b'comment\0\0' + zlib.compress(b'\0' * 20_000_000, 9)
iccp = b'profile\0\0' + zlib.compress(b'\0' * 20_000_000, 9)
write('bomb-ztxt-20mb.png', png_build([png[0], (b'zTXt', ztxt), (b'IDAT', idat), (b'IEND', b'')]))
write('bomb-iccp-20mb.png', png_build([png[0], (b'iCCP', iccp), (b'IDAT', idat), (b'IEND', b'')]))

# Found by fuzz_recognize (a slow unit: 14 s under the sanitizers, 7 s in a release build): a 512x264 image
# tiling this 1680-byte pattern, in which the detector finds 110 lines of low confidence, each recognised.
pattern = bytes.fromhex(
    '0060b0004b84430000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '0000656e6473000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000ff'
    'ff011f000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
    '0000000000000000000000000000000000000000000000000000000000000000000000005241572160002000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff00000000000000000000000000000000000000000000000101ffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffff41000000ffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffff64'
    '696c6174696f6e73ffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000002000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff000000000000000000000000000000000000000000000000ffffffff'
    'ffffffffffffffffffffffffffffffffffffffff00000000000000000000000000000000000000000000000000000000'
    '000000000000000000000000000000000000003a2076616c756520697320000000000000006e6f7420646566696e6500')
rows = b''.join(b'\0' + bytes(pattern[(y * 512 * 3 + i) % len(pattern)] for i in range(512 * 3)) for y in range(264))
write('slow-recognise-512x264-tiled-pattern-110-lines.png',
      png_build([(b'IHDR', png_ihdr(512, 264, 8, 2)), (b'IDAT', zlib.compress(rows, 9)), (b'IEND', b'')]))

# --- thousands of pages or frames ---
page = read(os.path.join(tmp, 'page.tif'))
_, count, entries = tiff_entries(page)
ifd = struct.unpack('<I', page[4:8])[0]
pages = 2000
# The whole one-page file, then copies of its IFD chained after it. Each copy keeps only the entries a reader
# needs, pointing at the same strip and out-of-line values as the first page.
ifd_size = 2 + 12 * count + 4
needed = [e for tag, e in sorted(entries.items()) if tag in (256, 257, 258, 259, 262, 273, 277, 278, 279)]
copy_size = 2 + 12 * len(needed) + 4
assert struct.unpack('<I', page[ifd + ifd_size - 4:ifd + ifd_size])[0] == 0
head = bytearray(page)
head[ifd + ifd_size - 4:ifd + ifd_size] = struct.pack('<I', len(page))
body = bytearray()
for p in range(1, pages):
    body += struct.pack('<H', len(needed)) + b''.join(page[at:at + 12] for at, _, _ in needed)
    body += struct.pack('<I', len(page) + p * copy_size if p + 1 < pages else 0)
write('many-2000-pages.tif', bytes(head + body))
# A TIFF whose IFD chain loops back on itself.
looped = bytearray(page[:ifd + ifd_size])
looped[-4:] = struct.pack('<I', ifd)
write('many-ifd-loop.tif', bytes(looped))

frame = read(os.path.join(tmp, 'frame.gif'))
pos = 13 + (3 * (2 << (frame[10] & 7)) if frame[10] & 0x80 else 0)
header_end = pos
while frame[pos] == 0x21:  # the frame's own extensions are left out
    pos += 2
    while frame[pos]:
        pos += frame[pos] + 1
    pos += 1
assert frame[pos] == 0x2C
start = pos
pos += 10 + (3 * (2 << (frame[pos + 9] & 7)) if frame[pos + 9] & 0x80 else 0) + 1  # descriptor, table, LZW size
while frame[pos]:
    pos += frame[pos] + 1
pos += 1
one = frame[start:pos]  # image descriptor and data of the one frame
gce = b'\x21\xf9\x04\x00\x01\x00\x00\x00'  # graphic control: delay 1/100 s
netscape = b'\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00'
write('many-5000-frames.gif', frame[:header_end] + netscape + (gce + one) * 5000 + b'\x3b')

# --- not images ---
for ext in ('png', 'jpg', 'tif', 'gif', 'webp', 'bmp', 'ppm', 'jp2', 'heic', ''):
    write('empty' + (f'.{ext}' if ext else ''), b'')
for ext in ('png', 'jpg', 'tif', 'webp', 'heic'):
    write(f'random.{ext}', random_bytes(f'random.{ext}', 4096))
magic = {'png': b'\x89PNG\r\n\x1a\n', 'jpg': b'\xff\xd8\xff\xe0', 'tif': b'II*\x00\x08\x00\x00\x00',
         'tif-be': b'MM\x00*\x00\x00\x00\x08', 'gif': b'GIF89a', 'bmp': b'BM', 'webp': b'RIFF\x00\x10\x00\x00WEBPVP8 ',
         'ppm': b'P6\n', 'jp2': b'\x00\x00\x00\x0cjP  \r\n\x87\n', 'j2k': b'\xff\x4f\xff\x51',
         'heic': b'\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic',
         'avif': b'\x00\x00\x00\x1cftypavif\x00\x00\x00\x00avifmif1miaf'}
for label, prefix in magic.items():
    ext = label.split('-')[0]
    write(f'magic-{label}.{ext}', prefix + random_bytes(label, 1024))
text = b'This is a plain text file, not a picture.\n' * 20
write('text.png', text)
write('text.jpg', text)
write('text-utf8.tif', '这不是图片。\n'.encode() * 20)

# --- seeds for the fuzzers ---
dec = os.path.join(seeds, 'fuzz_image_decode')
for name in sorted(os.listdir(out)):
    if name.startswith('ok'):
        shutil.copy(os.path.join(out, name), os.path.join(dec, name))
for name in ('truncated-1-png.png', 'huge-100000x100000.png', 'crc-ok-flip-idat-0.png', 'many-ifd-loop.tif'):
    shutil.copy(os.path.join(out, name), os.path.join(dec, name))

rec = os.path.join(seeds, 'fuzz_recognize')
for name in ('ok.png', 'ok-1x1.png', 'ok-1x2000.png', 'ok-2000x1.png', 'ok.jpg'):
    shutil.copy(os.path.join(out, name), os.path.join(rec, name))
shutil.copy(os.path.join(root, 'tests/fixtures/cli/english_small.png'), os.path.join(rec, 'english_small.png'))
# Raw pixel seeds (see fuzz_recognize.cpp): "RAW!", width and height as little-endian uint16, then RGB bytes.
def raw(width, height, fill):
    return b'RAW!' + struct.pack('<HH', width, height) + bytes(fill(i) for i in range(width * height * 3))
write('raw-stripes-96x32', raw(96, 32, lambda i: 0 if (i // 3) % 96 // 8 % 2 else 255), rec)
noise = random_bytes('raw-noise', 40 * 40 * 3)
write('raw-noise-40x40', raw(40, 40, lambda i: noise[i]), rec)
write('raw-black-512x8', raw(512, 8, lambda i: 0), rec)

# JSON records (see fuzz_json.cpp): flags, width, height (int64 LE), then strings with a 1-byte length, and
# for each line its text, confidence (float LE) and box (4 doubles LE).
def record(path, width, height, lines, error=None, code=None):
    flags = (1 if error is not None else 0) | (2 if code is not None else 0) | (len(lines) << 2)
    s = lambda b: bytes([len(b)]) + b
    data = bytes([flags]) + struct.pack('<qq', width, height) + s(path)
    for text, conf, box in lines:
        data += s(text) + struct.pack('<f', conf) + struct.pack('<4d', *box)
    if error is not None:
        data += s(error)
    if code is not None:
        data += s(code)
    return data


json_seeds = {
    'plain': record(b'scans/page-1.png', 640, 480, [(b'Hello world', 0.98, (0.1, 0.2, 0.5, 0.05))]),
    'chinese': record('图片/你好.png'.encode(), 32, 24, [('你好，世界'.encode(), 0.5, (0, 0, 1, 1)),
                                                      (b'second', 1.0, (0.25, 0.75, 0.125, 1e-300))]),
    'escapes': record(b'a"b\\c/d\n\t\x01\x1f\x7f.png', 1, 1, [(b'"quoted" \\ / \b\f\r', 0.0, (-0.0, 1.5, -2, 3))]),
    'broken-utf8': record(b'\xff\xfe\xc3(\xe2\x82\xf0\x9f\x98.png', 7, 9,
                          [(b'\xed\xa0\x80 surrogate \xc0\xaf overlong \xf4\x90\x80\x80', 0.25, (0, 0, 0, 0))]),
    'failure': record(b'missing.jpg', 0, 0, [], '打不开这张图片'.encode(), b'OCR_IMAGE_FAILED'),
    'nan': record(b'nan.png', 3, 3, [(b'x', float('nan'), (0, 0, 0, 0))]),
    'infinite-box': record(b'inf.png', 3, 3, [(b'x', 0.5, (float('inf'), 0, 0, 0))]),
    'extremes': record(b'', -(1 << 63), (1 << 63) - 1, [(b'', 3.4028234663852886e38, (5e-324, 1.7976931348623157e308,
                                                                                  0.1, 1 / 3))]),
}
for name, data in json_seeds.items():
    write(name, data, os.path.join(seeds, 'fuzz_json'))

models = os.path.join(seeds, 'fuzz_model_load')
for name in ('relu', 'conv'):
    data = read(os.path.join(models, f'{name}.onnx'))
    for cut in (len(data) // 3, 2 * len(data) // 3, len(data) - 1):
        write(f'{name}-truncated-{cut}.onnx', data[:cut], models)
    write(f'{name}-flip.onnx', flip_bits(f'{name}-flip.onnx', data, 0, len(data), 3), models)
write('empty.onnx', b'', models)
# The loader's fixed faults, replayed in CTest from here on (not yet the Softmax ones, still open).
for name in sorted(os.listdir(out)):
    if name.startswith('model-') and 'softmax' not in name:
        shutil.copy(os.path.join(out, name), os.path.join(models, name))
PY

echo "broken corpus: $(find "$out" -type f | wc -l) files, $(du -sh "$out" | cut -f1);" \
     "seeds: $(find "$seeds" -type f | wc -l) files"
