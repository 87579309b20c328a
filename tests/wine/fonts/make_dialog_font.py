#!/usr/bin/env python3
"""Makes the TrueType font that stands in for "MS Sans Serif" in the test
harness's Wine prefix (see winebox.py, _install_fonts).

The exe's dialogs ask for "MS Sans Serif" 8 pt and are laid out for the
Windows bitmap font of that name, whose glyphs are narrow for its dialog
base units (6 x 13 at 96 dpi). Wine's own font of that name and the
system's sans fonts are wider for the same base units, so texts are cut
at the right edge of their controls. This font is a free sans font drawn
narrower by a constant factor, with the line height of the Windows font,
named "MS Sans Serif" in every name record, so that Wine's font lookup
takes it for the face the dialogs ask for.

    make_dialog_font.py SOURCE.ttf OUT.ttf [--width FACTOR]

Needs fontTools (Debian: python3-fonttools).
"""
import argparse
import sys

from fontTools.pens.recordingPen import DecomposingRecordingPen
from fontTools.pens.transformPen import TransformPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont

FAMILY = "MS Sans Serif"
POSTSCRIPT = "MSSansSerif"
# Line height of the Windows font at 8 pt and 96 dpi is 13 px for an em of
# 11 px: ascent and descent as fractions of the em.
ASCENT = 10.0 / 11.0
DESCENT = 3.0 / 11.0
# 8 pt at 96 dpi.
PIXELS_PER_EM = 11
# Tables that carry hinting programs or per-size metrics of the source,
# which no longer match the narrowed outlines, or positioning and
# signature data of it.
DROPPED = ("hdmx", "LTSH", "VDMX", "kern", "GPOS", "DSIG", "PCLT")


def whole_pixels(advance, em):
    """The advance width rounded to whole pixels at the dialogs' size, so
    that a text is exactly as wide as the sum of its glyphs' widths."""
    pixels = max(1, int(round(advance * PIXELS_PER_EM / em)))
    return int(pixels * em / PIXELS_PER_EM)


def make(source, out, width):
    font = TTFont(source)
    glyph_set = font.getGlyphSet()
    em = font["head"].unitsPerEm
    glyf = font["glyf"]
    hmtx = font["hmtx"]
    # All outlines are read (composite glyphs decomposed) before any is
    # replaced.
    recordings = {}
    for name in font.getGlyphOrder():
        recordings[name] = DecomposingRecordingPen(glyph_set)
        glyph_set[name].draw(recordings[name])
    for name in font.getGlyphOrder():
        advance, _ = hmtx[name]
        new_advance = whole_pixels(advance * width, em) if advance else 0
        # Each outline is narrowed by its own advance's factor, so that it
        # keeps its side bearings inside the whole-pixel advance (ink past
        # the advance is cut off at the edge of right-aligned labels).
        factor = new_advance / advance if advance else width
        pen = TTGlyphPen(None)
        recordings[name].replay(TransformPen(pen, (factor, 0, 0, 1, 0, 0)))
        # No glyph programs: the source's hints would snap the narrowed
        # stems back to their old widths, past the advance. The font-wide
        # programs stay, so that the renderer takes the font for hinted
        # and keeps the whole-pixel advances.
        glyph = pen.glyph()
        glyph.recalcBounds(glyf)
        glyf[name] = glyph
        left = glyph.xMin if glyph.numberOfContours else 0
        hmtx[name] = (new_advance, left)
    for tag in DROPPED:
        if tag in font:
            del font[tag]
    ascent = int(round(em * ASCENT))
    descent = int(round(em * DESCENT))
    os2 = font["OS/2"]
    os2.usWinAscent, os2.usWinDescent = ascent, descent
    os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap = (
        ascent, -descent, 0)
    hhea = font["hhea"]
    hhea.ascent, hhea.descent, hhea.lineGap = ascent, -descent, 0
    os2.xAvgCharWidth = int(round(os2.xAvgCharWidth * width))
    names = font["name"]
    for record in list(names.names):
        if record.nameID in (1, 4, 16, 21):
            names.setName(FAMILY, record.nameID, record.platformID,
                          record.platEncID, record.langID)
        elif record.nameID in (2, 17, 22):
            names.setName("Regular", record.nameID, record.platformID,
                          record.platEncID, record.langID)
        elif record.nameID == 3:
            names.setName(POSTSCRIPT + "-Harness", 3, record.platformID,
                          record.platEncID, record.langID)
        elif record.nameID == 6:
            names.setName(POSTSCRIPT, 6, record.platformID,
                          record.platEncID, record.langID)
    if "CFF " in font:
        raise SystemExit("only TrueType outlines are supported")
    font.save(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source")
    parser.add_argument("out")
    parser.add_argument("--width", type=float, default=0.88)
    options = parser.parse_args(argv[1:])
    make(options.source, options.out, options.width)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
