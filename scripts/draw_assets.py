#!/usr/bin/python3
"""Draws Vantrel's own image assets: the wordmark, the logo with the wordmark, and the
neutral picture peers get when this device has no wallpaper to share. Run from the
repository root; the PNGs it writes are committed."""
from PIL import Image, ImageDraw, ImageFont

BLUE = (0, 30, 182, 255)
SKY = (66, 183, 255, 255)
INK = (30, 30, 30, 255)


def font(size):
    for path in ("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                 "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf"):
        try:
            return ImageFont.truetype(path, size)
        except OSError:
            pass
    return ImageFont.load_default()


def mark(draw, x, y, s):
    """Two overlapping rounded tiles, one handing an arrow to the other."""
    draw.rounded_rectangle((x, y, x + s * 0.62, y + s * 0.62), radius=s * 0.12, fill=BLUE)
    draw.rounded_rectangle((x + s * 0.38, y + s * 0.38, x + s, y + s), radius=s * 0.12, fill=SKY)
    cx, cy = x + s * 0.5, y + s * 0.5
    w = s * 0.07
    draw.line((cx - s * 0.2, cy - s * 0.2, cx + s * 0.16, cy + s * 0.16), fill=(255, 255, 255, 255), width=int(w))
    draw.polygon([(cx + s * 0.22, cy + s * 0.22), (cx + s * 0.02, cy + s * 0.2), (cx + s * 0.2, cy + s * 0.02)],
                 fill=(255, 255, 255, 255))


def wordmark(path):
    f = font(120)
    w, h = 620, 170
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.text((10, 10), "Van", font=f, fill=BLUE)
    x = 10 + d.textlength("Van", font=f)
    d.text((x, 10), "trel", font=f, fill=SKY)
    img.crop(img.getbbox()).save(path)


def logo_with_text(path):
    f = font(110)
    img = Image.new("RGBA", (900, 260), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    mark(d, 20, 20, 220)
    d.text((280, 60), "Van", font=f, fill=BLUE)
    x = 280 + d.textlength("Van", font=f)
    d.text((x, 60), "trel", font=f, fill=SKY)
    img.crop(img.getbbox()).save(path)


def void(path):
    w, h = 960, 540
    img = Image.new("RGBA", (w, h), (236, 236, 236, 255))
    d = ImageDraw.Draw(img)
    for i in range(h):
        t = i / h
        d.line((0, i, w, i), fill=(int(40 + 30 * t), int(48 + 40 * t), int(90 + 60 * t), 255))
    mark(d, w / 2 - 60, h / 2 - 60, 120)
    img.save(path)


if __name__ == "__main__":
    wordmark("assets/images/logo_text.png")
    logo_with_text("assets/images/logo_with_text.png")
    void("assets/images/void.png")
