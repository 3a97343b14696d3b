// The labels' document (/labels): the program writes each label with its
// texts, and this module draws each label's QR code from its data-qr text
// ("network/tagId/serial") with the QR code library served beside it. The
// code is an SVG sized by the style sheet, so it prints sharp at any size.
import { qrcode } from "./qrcode.js";

// The text goes into the code as UTF-8 bytes (the library's default keeps
// only each character's low byte).
function utf8Bytes(text) {
  return Array.from(new TextEncoder().encode(text));
}

function drawCode(box, text) {
  const code = qrcode(0, "M");
  code.addData(text, "Byte");
  code.make();
  const svg = new DOMParser().parseFromString(code.createSvgTag({ cellSize: 1, margin: 4, scalable: true }), "image/svg+xml");
  const element = document.importNode(svg.documentElement, true);
  element.setAttribute("role", "img");
  element.setAttribute("aria-label", text);
  box.replaceChildren(element);
}

export function drawLabels() {
  qrcode.stringToBytes = utf8Bytes;
  for (const label of document.querySelectorAll(".label[data-qr]")) {
    const box = label.querySelector(".qr");
    // A text too long for any QR code leaves its label without one, and
    // the others are drawn all the same.
    try {
      drawCode(box, label.dataset.qr);
    } catch {
      box.textContent = "(no QR code: the text is too long)";
      label.classList.add("noqr");
    }
  }
  document.documentElement.dataset.drawn = "true";
}

drawLabels();
