#!/bin/sh
# Makes the decoder's test streams with Debian's ffmpeg (libx264): the colour
# patches of tests/colour_patches.hpp (a mid-grey ground with 64x64 patches
# every 96 pixels from (32, 32)), ten frames each, every access unit opened
# by an access unit delimiter so that the tests can split the stream.
#   colour-<matrix>-<range>.h264  640x360 in BT.601 or BT.709, limited or full
#                                 range, converted and declared so in the SPS
#   size-change.h264              640x360 then 600x340 (coded 608x352), BT.601
#                                 limited range, each part starting with an IDR
# Run from this folder: sh make-streams.sh
set -eu

patches() {  # patches WIDTH HEIGHT > raw BGRA
    python3 - "$1" "$2" <<'PY'
import sys
w, h = int(sys.argv[1]), int(sys.argv[2])
colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255), (0, 0, 0),
           (64, 64, 64), (128, 128, 128), (192, 192, 192), (255, 255, 255), (224, 172, 140), (200, 40, 40),
           (30, 90, 220)]
px = bytearray(bytes((128, 128, 128, 255)) * (w * h))
per_row = (w - 64) // 96
for i, (r, g, b) in enumerate(colours):
    x0, y0 = 32 + (i % per_row) * 96, 32 + (i // per_row) * 96
    for y in range(y0, y0 + 64):
        for x in range(x0, x0 + 64):
            px[(y * w + x) * 4:(y * w + x) * 4 + 3] = bytes((b, g, r))
sys.stdout.buffer.write(bytes(px) * 10)
PY
}

encode() {  # encode WIDTH HEIGHT MATRIX RANGE OUT
    patches "$1" "$2" | ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s "$1x$2" -r 30 -i - \
        -vf "scale=out_color_matrix=$3:out_range=$4" -pix_fmt yuv420p \
        -c:v libx264 -preset veryfast -tune zerolatency -qp 16 -g 30 -bf 0 \
        -colorspace "$3" -color_primaries bt709 -color_trc bt709 -color_range "$4" \
        -bsf:v h264_metadata=aud=insert -f h264 "$5"
}

for matrix in bt601 bt709; do
    for range in limited full; do
        colorspace=$matrix
        [ "$matrix" = bt601 ] && colorspace=smpte170m
        ffrange=tv
        [ "$range" = full ] && ffrange=pc
        encode 640 360 "$colorspace" "$ffrange" "colour-$matrix-$range.h264"
    done
done

encode 640 360 smpte170m tv part1.h264
encode 600 340 smpte170m tv part2.h264
cat part1.h264 part2.h264 > size-change.h264
rm part1.h264 part2.h264
