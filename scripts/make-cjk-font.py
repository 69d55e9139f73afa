#!/usr/bin/python3
"""Takes the Simplified Chinese face out of Debian's Noto Sans CJK collection
and writes it as a single OpenType font, the one exported PDFs embed."""
import sys
from fontTools.ttLib import TTCollection

COLLECTION = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
FAMILY = "Noto Sans CJK SC"


def main(out_path: str) -> None:
    for font in TTCollection(COLLECTION).fonts:
        if font["name"].getDebugName(1) == FAMILY:
            font.save(out_path)
            return
    sys.exit(f"{COLLECTION} holds no face named {FAMILY}")


if __name__ == "__main__":
    main(sys.argv[1])
