"""Finds characters that a page draws as missing-glyph boxes ("tofu").

The page is given a specimen sheet over everything else: every character of
some names in one of its faces, each alone in a cell of its own at whole-pixel
coordinates, beside a cell with a code point that no font has. A face draws
its missing-glyph box for that one; a character whose cell holds the same
pixels is drawn as that box too, and an empty cell is a character drawn as
nothing. For the scripts the page ships its own face for, each character is
also drawn in the shipped face alone, with a serif face behind it that none of
the page's stacks names: where those pixels differ from the stack's, the stack
did not draw the character in the shipped face, and a word in that script
mixes faces.
"""

# Unassigned in Unicode (in the Greek block): no font maps it, so every face
# draws its missing glyph.
UNMAPPED = "\u0378"
CELL_WIDTH, CELL_HEIGHT, FONT_SIZE = 44, 52, 32
WHITE = b"\xff\xff\xff"

# Runs in the page: lays out the sheet and gives back where each cell is.
SHEET_SCRIPT = """
const [face, weight, names, unmapped, cell, fontSize] = arguments;
document.getElementById('glyph-sheet')?.remove();
const sheet = document.createElement('div');
sheet.id = 'glyph-sheet';
Object.assign(sheet.style, {
  position: 'fixed', left: '0', top: '0', right: '0', bottom: '0', zIndex: '2147483647',
  background: '#ffffff', color: '#000000', fontFamily: `var(${face})`, fontWeight: weight,
  fontSynthesis: 'none',
});
document.body.append(sheet);
// The face's first family (the shipped one) with a different face behind it.
const stack = getComputedStyle(sheet).fontFamily;
const shippedAlone = `${stack.slice(0, stack.indexOf(','))}, serif`;
let top = 8;
for (const name of names) {
  const line = document.createElement('div');
  Object.assign(line.style, { position: 'absolute', left: '8px', top: `${top}px`, fontSize: '26px',
                              lineHeight: '34px', whiteSpace: 'pre' });
  line.textContent = name.text;
  sheet.append(line);
  top += 36;
}
top += 8;
const cells = [];
let left = 8;
const place = (text, family, name, kind) => {
  if (left + cell.width > innerWidth - 8) { left = 8; top += cell.height; }
  const box = document.createElement('div');
  Object.assign(box.style, { position: 'absolute', left: `${left}px`, top: `${top}px`,
                             width: `${cell.width}px`, height: `${cell.height}px`, overflow: 'hidden',
                             fontSize: `${fontSize}px`, lineHeight: `${cell.height}px`,
                             whiteSpace: 'pre', textAlign: 'left' });
  if (family) box.style.fontFamily = family;
  box.textContent = text;
  sheet.append(box);
  cells.push({ text, name, kind, x: left, y: top });
  left += cell.width;
};
place(unmapped, null, null, 'unmapped');
place(unmapped, shippedAlone, null, 'unmapped-alone');
for (const name of names) {
  for (const ch of name.text) if (ch.trim()) place(ch, null, name.label, 'face');
}
for (const name of names.filter((n) => n.ownFace)) {
  for (const ch of name.text) if (ch.trim()) place(ch, shippedAlone, name.label, 'shipped-alone');
}
return { cells, bottom: top + cell.height, width: innerWidth, height: innerHeight, stack,
         ratio: devicePixelRatio };
"""


def lay_out_sheet(driver, face, token, weight, names):
    """Puts the sheet for one of the page's faces over the page: `token` is
    its custom property (such as --face-display), `names` a list of (label,
    text, the faces the page ships for its script). Gives the cells' places,
    the viewport and the face's stack."""
    sheet = [{"label": label, "text": text, "ownFace": face in shipped}
             for label, text, shipped in names]
    return driver.command("POST", "/execute/sync", {
        "script": SHEET_SCRIPT,
        "args": [token, weight, sheet, UNMAPPED,
                 {"width": CELL_WIDTH, "height": CELL_HEIGHT}, FONT_SIZE]})


def cell_pixels(picture, width, cell):
    """The cell's pixels (blue, green, red; the pad byte left out)."""
    rows = []
    for y in range(cell["y"], cell["y"] + CELL_HEIGHT):
        start = (y * width + cell["x"]) * 4
        row = picture[start:start + CELL_WIDTH * 4]
        rows.append(b"".join(row[i:i + 3] for i in range(0, len(row), 4)))
    return b"".join(rows)


def faults(picture, width, layout):
    """What the sheet shows drawn wrongly, as sentences; empty when every
    character has a glyph of its own (and, where shipped, the page's face)."""
    cells = [(cell, cell_pixels(picture, width, cell)) for cell in layout["cells"]]
    boxes = {pixels for cell, pixels in cells if cell["kind"].startswith("unmapped")}
    in_face = {cell["text"]: pixels for cell, pixels in cells if cell["kind"] == "face"}
    blank = WHITE * (CELL_WIDTH * CELL_HEIGHT)
    found = []
    for cell, pixels in cells:
        where = f"{cell['text']!r} (U+{ord(cell['text']):04X}) of the {cell['name']} name"
        if cell["kind"] == "face" and pixels == blank:
            found.append(f"{where} is not drawn at all")
        elif cell["kind"] == "face" and pixels in boxes:
            found.append(f"{where} is a missing-glyph box")
        elif cell["kind"] == "shipped-alone" and pixels != in_face[cell["text"]]:
            found.append(f"{where} is not drawn in the page's own face")
    return found
